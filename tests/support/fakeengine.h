#pragma once

// A resource folder whose engine is tests/support/fake-engine.sh: it records every run (arguments,
// environment, begin and end) and answers what the test prepared. Point the client at it with
// use(); the staged translations come along so that texts read as in the program.

#include "support/testenv.h"
#include "support/testpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

class FakeEngine
{
public:
    FakeEngine()
    {
        const QString staged = qEnvironmentVariable("STOWVANE_RESOURCES");
        QDir().mkpath(m_folder.filePath("bin/fake"));
        QDir().mkpath(m_folder.filePath("translations"));
        QFile::copy(test_path(QStringLiteral("fake_engine")), m_folder.filePath("bin/stowvane.exe"));
        for (const QString& name : QDir(staged + "/translations").entryList(QDir::Files))
            QFile::copy(staged + "/translations/" + name, m_folder.filePath("translations/" + name));
        // The pictures too, so that windows shown over it look as in the program.
        QDirIterator pictures(staged + "/img", QDir::Files, QDirIterator::Subdirectories);
        while (pictures.hasNext()) {
            const QString picture = pictures.next();
            const QString copy = m_folder.filePath(QDir(staged).relativeFilePath(picture));
            QDir().mkpath(QFileInfo(copy).path());
            QFile::copy(picture, copy);
        }
        m_staged = staged;
    }

    QString folder() const { return m_folder.path(); }
    void use() const { qputenv("STOWVANE_RESOURCES", m_folder.path().toUtf8()); }
    void use_real_engine() const { qputenv("STOWVANE_RESOURCES", m_staged.toUtf8()); }

    QString file(const QString& name) const { return m_folder.filePath("bin/fake/" + name); }
    // Forgets every recorded run and prepared answer.
    void reset() const
    {
        QDir(file("")).removeRecursively();
        QDir().mkpath(file(""));
    }
    // The command prints `output` and exits with `exit_code`.
    void answer(const QString& command, const QByteArray& output, int exit_code = 0) const
    {
        write_bytes(file(command + ".out"), output);
        write_bytes(file(command + ".exit"), QByteArray::number(exit_code));
    }
    // The command runs this shell script instead.
    void script(const QString& command, const QByteArray& body) const
    {
        write_bytes(file(command + ".sh"), body);
    }
    // The recorded command lines, and their first words.
    QStringList calls() const
    {
        return QString::fromUtf8(read_bytes(file("calls.log"))).split('\n', Qt::SkipEmptyParts);
    }
    QStringList commands() const
    {
        QStringList first_words;
        for (const QString& call : calls())
            first_words.append(call.section(' ', 0, 0));
        return first_words;
    }
    QStringList turns() const
    {
        return QString::fromUtf8(read_bytes(file("turns.log"))).split('\n', Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir m_folder;
    QString m_staged;
};
