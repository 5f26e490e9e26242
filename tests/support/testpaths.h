#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QString>

// Paths that the build decides: the stand-in service, the client, the stand-in engine script, the
// source tree. The build writes them to test-paths.txt beside the test programs (tests/CMakeLists.txt)
// instead of into compile commands, so that no object depends on where this checkout lies and a
// compiler cache serves every clone of it.
//   devcloud, client, fake_engine, source_dir
inline QString test_path(const QString& key)
{
    QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/test-paths.txt"));
    if (file.open(QIODevice::ReadOnly)) {
        const QString prefix = key + QLatin1Char('=');
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QString text = QString::fromUtf8(line).trimmed();
            if (text.startsWith(prefix))
                return text.mid(prefix.size());
        }
    }
    qFatal("test-paths.txt beside %s has no %s: build the tests with CMake",
           qPrintable(QCoreApplication::applicationFilePath()), qPrintable(key));
    return {};
}
