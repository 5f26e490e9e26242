#pragma once

// Shared helpers of the tests: a private home folder and small file utilities.

#include "foundation/assets.h"
#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/os.h"
#include "foundation/paths.h"

#include <QByteArray>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>

// Compares the owner-only permission bits of a file or folder. Windows keeps no such bits (the
// profile folder's access list keeps the data private, and Qt reads every file as open to all), so
// there is nothing to compare there.
#if defined(Q_OS_WIN)
#define COMPARE_PERMISSIONS(path, expected) static_cast<void>(path)
#else
#define COMPARE_PERMISSIONS(path, expected) QCOMPARE(QFileInfo(path).permissions() & 0x7077, expected)
#endif

// Text as the client writes it to its files: with CR LF line ends on Windows.
inline QByteArray native_text(QByteArray text)
{
#if defined(Q_OS_WIN)
    text.replace("\n", "\r\n");
#endif
    return text;
}

// A local path as the engine's snapshots name it: on Windows the drive is the first folder ("C:/x" is
// "/C/x").
inline QString snapshot_path(const QString& local)
{
    const QString path = posix_path(local);
    if (is_windows() && path.size() > 1 && path[1] == QLatin1Char(':'))
        return QLatin1Char('/') + path[0] + path.mid(2);
    return path;
}

// Whether the credential store that signed-in tests need is missing: the Secret Service needs the
// private D-Bus session of scripts/test, while the Windows Credential Manager is always there.
inline bool no_credential_store()
{
#if defined(Q_OS_WIN)
    return false;
#else
    return qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
#endif
}

// The process that serves the Secret Service on this session's bus.
inline qint64 keyring_daemon_pid()
{
    QProcess ask;
    ask.start("dbus-send",
              {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
    ask.waitForFinished(10000);
    const QByteArray reply = ask.readAllStandardOutput();
    const qsizetype at = reply.indexOf("uint32 ");
    return at < 0 ? 0 : reply.mid(at + 7).trimmed().toLongLong();
}

// Points HOME at a new empty folder for the life of the object, so nothing touches a real
// user's data directory; the previous HOME comes back afterwards.
class TestHome
{
public:
    // Where the home folder comes from: the profile folder on Windows.
#if defined(Q_OS_WIN)
    static constexpr const char* HOME_VARIABLE = "USERPROFILE";
#else
    static constexpr const char* HOME_VARIABLE = "HOME";
#endif

    // STOWVANE_KEEP_TEST_HOME keeps the folder, logs and all, for a look after a failure.
    TestHome() : m_previous(qgetenv(HOME_VARIABLE))
    {
        qputenv(HOME_VARIABLE, m_dir.path().toLocal8Bit());
        if (!qEnvironmentVariableIsEmpty("STOWVANE_KEEP_TEST_HOME")) {
            m_dir.setAutoRemove(false);
            qInfo("test home kept: %s", qPrintable(m_dir.path()));
        }
    }
    ~TestHome()
    {
        qputenv(HOME_VARIABLE, m_previous);
        set_clock_fixed(QDateTime());
        set_clock_offset_ms(0);
    }
    QString path() const
    {
        return m_dir.path();
    }
    QString data(const QString& name = {}) const
    {
        return name.isEmpty() ? m_dir.path() + QStringLiteral("/.stowvane")
                              : m_dir.path() + QStringLiteral("/.stowvane/") + name;
    }

private:
    QByteArray m_previous;
    QTemporaryDir m_dir;
};

// The seed of a randomised run: the variable's value when it is set, else a fresh one. Printed with
// the way to run the same again.
inline quint32 seed_from(const char* variable)
{
    const quint32 seed = qEnvironmentVariableIsSet(variable) ? qEnvironmentVariable(variable).toUInt()
                                                             : QRandomGenerator::global()->generate();
    qInfo("seed %u (%s=%u repeats the run)", seed, variable, seed);
    return seed;
}

inline QByteArray read_bytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline bool write_bytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

// The lines of today's general log (by the program's clock).
// Every file under `folder`, hidden ones included, as sorted paths relative to it.
inline QStringList files_under(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next().mid(folder.size()));
    files.sort();
    return files;
}

// The general log's lines, read as it is written: in the system's encoding, with the system's line
// ends.
inline QStringList general_log_lines(const QDate& date = clock_now().date())
{
    QStringDecoder decoder(QStringConverter::System);
    const QString text = decoder.decode(read_bytes(general_log_path(date)));
    return text.split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
}

// Whether today's general log has a line that ends with `message` (after its time and level).
inline bool logged(const QString& message)
{
    const QStringList lines = general_log_lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString& line) { return line.endsWith(message); });
}
