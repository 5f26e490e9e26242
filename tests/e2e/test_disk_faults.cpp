// The client's own file writes when the disk fails under them. libfiu's POSIX wrappers, preloaded by
// the test's command, make one kind of system call fail with a chosen error for exactly the length of
// one write: a full disk (ENOSPC) or a failing one (EIO) on open, write, fsync and rename. After each,
// the folder holds what it held before (the old file whole, no piece of the new one, no temporary file
// left), the failure is reported wherever the write reports anything, and the next write succeeds.
// The engine's cache on a full disk (a small file system of its own) must not fail the backup.
#include "support/devcloudprocess.h"
#include "support/guitest.h"
#include "support/listingtree.h"
#include "support/testenv.h"

#include "backup/backupthread.h"
#include "backup/health.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/heartbeat.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "settings/settingsdialog.h"
#include "snapshots/history.h"
#include "snapshots/indexcache.h"
#include "snapshots/snapshotlist.h"
#include "widgets/messagebox.h"

#include <QDirIterator>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest>

#include <fiu-control.h>
#include <fiu.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>

namespace {
const char* const PRELOAD = "/usr/lib/fiu/fiu_posix_preload.so";
const QString COMPUTER = QStringLiteral("41");

// One kind of failure: the wrappers it enables and the error they give.
struct DiskFault
{
    const char* name;
    QList<const char*> points;
    int error;
    bool durable_only;  // hits only writes that are flushed to the disk
    bool renaming_only; // hits only writes that rename a new file over an old one
};
const QList<const char*> WRITES = {"posix/io/rw/write", "posix/io/rw/writev", "posix/io/rw/pwrite",
                                   "posix/io/rw/pwritev"};
const QList<DiskFault> FAULTS = {
    {"open ENOSPC", {"posix/io/oc/open"}, ENOSPC, false, false},
    {"write ENOSPC", WRITES, ENOSPC, false, false},
    {"write EIO", WRITES, EIO, false, false},
    {"fsync EIO", {"posix/io/sync/fsync", "posix/io/sync/fdatasync"}, EIO, true, true},
    {"rename EIO", {"posix/io/dir/rename"}, EIO, false, true},
};

// Makes `fault` happen to every call it names until the guard goes.
class Injected
{
public:
    explicit Injected(const DiskFault& fault) : m_fault(fault)
    {
        for (const char* point : m_fault.points)
            fiu_enable(point, 1, reinterpret_cast<void*>(intptr_t(m_fault.error)), 0);
    }
    ~Injected()
    {
        for (const char* point : m_fault.points)
            fiu_disable(point);
    }

private:
    const DiskFault m_fault;
};

// Every file of a folder (not below it) with its bytes.
std::map<QString, QByteArray> folder_state(const QString& folder)
{
    std::map<QString, QByteArray> state;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        state[files.fileName()] =
            file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }
    return state;
}

SnapshotMoment moment(int round)
{
    const QString time = QStringLiteral("2026-12-%1T10:00:00.000Z").arg(round, 2, 10, QLatin1Char('0'));
    return {QStringLiteral("%1abc0000").arg(round, 2, 10, QLatin1Char('0')),
            QDateTime::fromString(time, Qt::ISODateWithMs).toMSecsSinceEpoch(), time};
}

// One of the client's own writes. `write(round)` writes the round's content and says whether it
// reports success (nothing: it reports nothing); `folder` is where it writes.
struct WritePath
{
    std::function<QString()> folder;
    std::function<std::optional<Status>(int round)> write;
    bool durable = true;  // flushed to the disk before it replaces the file
    bool renames = true;  // renames the new file over the old one (a file new to the folder is
                          // linked into place instead, which the wrappers do not reach)
    bool appends = false; // adds to the end of the file (the log) instead of replacing it
    // What must still be true of the client after a failed write of round 2 over round 1.
    std::function<void()> kept_in_memory = [] {};
    // Starts the row from nothing written by an earlier one.
    std::function<void()> reset = [] {};
};

std::map<QString, WritePath> write_paths()
{
    std::map<QString, WritePath> paths;
    paths["config.ini"] = {[] { return QFileInfo(CONFIG_PATH()).path(); },
                           [](int round) {
                               return std::optional<Status>(config().update_or_keep([&](IniDocument& d) {
                                   d.set("general", "disk_probe", QString::number(round));
                               }));
                           }};
    // All or nothing: the memory does not keep what the file could not take.
    paths["config.ini"].kept_in_memory = [] {
        QCOMPARE(config().value("general", "disk_probe"), QString("1"));
    };
    paths["a status file"] = {[] { return QFileInfo(CURRENT_STATUS_PATH()).path(); },
                              [](int round) {
                                  return std::optional<Status>(
                                      save_current_status(QStringLiteral("Status %1").arg(round)));
                              }};
    paths["a status file"].kept_in_memory = [] { QCOMPARE(get_current_status(), QString("Status 1")); };
    paths["the heartbeat"] = {[] { return QFileInfo(HEARTBEAT_PATH()).path(); },
                              [](int round) {
                                  // A second apart: each round's time differs from the one before.
                                  set_clock_offset_ms(round * 1000);
                                  heartbeat();
                                  set_clock_offset_ms(0);
                                  return std::optional<Status>();
                              },
                              false};
    paths["the log"] = {[] { return LOGS_PATH(); },
                        [](int round) {
                            get_logger().info(QStringLiteral("disk probe %1").arg(round));
                            return std::optional<Status>();
                        },
                        false, false, true};
    paths["a snapshot index"] = {
        [] { return INDEX_FOLDER_PATH(); },
        [](int round) {
            return std::optional<Status>(
                save_snapshot_index(QStringLiteral("abcdef01"), QByteArray(1000 + round, char('a' + round))));
        },
        false};
    paths["the snapshot list"] = {
        [] { return QFileInfo(snapshot_list_path(COMPUTER)).path(); },
        [](int round) {
            return std::optional<Status>(save_snapshot_list(
                COMPUTER,
                QJsonArray{QJsonObject{{"id", moment(round).id}, {"time", moment(round).time_text}}}));
        }};
    paths["the change journal"] = {
        [] { return QFileInfo(change_list_path(COMPUTER, moment(1).id)).path(); },
        [](int round) {
            std::vector<SnapshotMoment> all;
            for (int day = 1; day <= round; ++day)
                all.push_back(moment(day));
            const QStringList entries = {"/d/", QStringLiteral("/d/a|%1").arg(round)};
            return std::optional<Status>(
                record_snapshot_changes(COMPUTER, moment(round).id, *tree(entries), all));
        },
        true, false};
    paths["the change journal"].reset = [] { remove_tree(HISTORY_FOLDER_PATH()); };
    return paths;
}
} // namespace

class TestDiskFaults : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    std::map<QString, int> m_injected; // failures injected, by path

private slots:
    void initTestCase()
    {
        // The wrappers answer for this process only: its children (devcloud, the engine) run without.
        if (!qEnvironmentVariable("LD_PRELOAD").contains(QLatin1String("fiu_posix_preload")))
            QSKIP("run through ctest, which names libfiu's POSIX wrappers (STOWVANE_FIU_PRELOAD)");
        qunsetenv("LD_PRELOAD");
        QCOMPARE(fiu_init(0), 0);
        {
            const Injected refused({"probe", {"posix/io/oc/open"}, ENOSPC, false, false});
            QFile probe(m_home.path() + "/probe");
            QVERIFY2(!probe.open(QIODevice::WriteOnly), "libfiu's wrappers do not answer");
        }
        QVERIFY(prepare_client(m_cloud));
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
    }

    void cleanupTestCase()
    {
        QStringList figures;
        for (const auto& [path, count] : m_injected)
            figures << QStringLiteral("%1: %2").arg(path).arg(count);
        qInfo("injected I/O failures by path: %s", qPrintable(figures.join(", ")));
    }

    void each_write_survives_a_failing_disk_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("fault");
        for (const auto& [name, path] : write_paths())
            for (int fault = 0; fault < FAULTS.size(); ++fault) {
                if ((FAULTS[fault].durable_only && !path.durable) ||
                    (FAULTS[fault].renaming_only && !path.renames))
                    continue;
                QTest::newRow(qPrintable(name + ", " + FAULTS[fault].name)) << name << fault;
            }
    }

    void each_write_survives_a_failing_disk()
    {
        QFETCH(QString, path);
        QFETCH(int, fault);
        const WritePath write = write_paths().at(path);
        const auto written = [&](int round) {
            const Status status = write.write(round).value_or(Status::ok());
            if (!status)
                qWarning("round %d: %s", round, qPrintable(status.error()));
            return bool(status);
        };
        write.reset();
        QVERIFY(written(1));
        const QString folder = write.folder();
        const auto before = folder_state(folder);
        std::optional<Status> reported;
        {
            const Injected injected(FAULTS[fault]);
            reported = write.write(2);
        }
        ++m_injected[path];
        if (reported)
            QVERIFY2(!*reported, "a failed write reported success");
        else
            QVERIFY(true);
        const auto after = folder_state(folder);
        if (!write.appends) {
            QVERIFY2(after == before, qPrintable(QStringList(QStringList() << "files now:" <<
                                                             [&] {
                                                                 QStringList names;
                                                                 for (const auto& [name, bytes] : after)
                                                                     names << name;
                                                                 return names;
                                                             }())
                                                     .join(' ')));
        } else {
            // Appended to: what stood is still there, whole.
            for (const auto& [name, bytes] : before)
                QVERIFY2(after.count(name) && after.at(name).startsWith(bytes), qPrintable(name));
        }
        write.kept_in_memory();

        QVERIFY(written(3));
        if (path == QLatin1String("the log")) {
            const QStringList lines = general_log_lines();
            QVERIFY(std::any_of(lines.begin(), lines.end(),
                                [](const QString& line) { return line.endsWith("disk probe 3"); }));
        } else {
            const auto now = folder_state(folder);
            QStringList changed;
            for (const auto& [name, bytes] : now)
                if (!before.count(name) || before.at(name) != bytes)
                    changed << name;
            QVERIFY2(!changed.isEmpty(), qPrintable(folder));
        }
    }

    // The logout's copy of the settings under each name's user: written before the memory lets go of
    // the sign-in, so a failed copy leaves the user signed in, and the logout says so.
    void the_per_user_copy_survives_a_failing_disk_data()
    {
        QTest::addColumn<int>("fault");
        for (int fault = 0; fault < FAULTS.size(); ++fault)
            QTest::newRow(FAULTS[fault].name) << fault;
    }

    void the_per_user_copy_survives_a_failing_disk()
    {
        QFETCH(int, fault);
        // Signed in again for each round: the copy is the logout's, which removes config.ini after it.
        const auto sign_in = [](int round) {
            IniDocument document = config().document();
            document.set("meta", "username", DEVCLOUD_USER);
            document.set("meta", "auth_token", QStringLiteral("token-%1").arg(round));
            config().reset(document);
            return config().save();
        };
        QVERIFY(sign_in(1));
        QVERIFY(copy_config_with_username());
        const QString folder = QFileInfo(user_config_path(DEVCLOUD_USER)).path();
        QVERIFY(sign_in(2));
        const auto before = folder_state(folder);
        Status copied = Status::ok();
        {
            const Injected injected(FAULTS[fault]);
            copied = copy_config_with_username();
        }
        ++m_injected["the per-user copy"];
        QVERIFY(!copied);
        QVERIFY2(copied.error().contains(user_config_path(DEVCLOUD_USER)), qPrintable(copied.error()));
        // Still signed in: the memory drops the token only once the copy is written, and config.ini
        // stays.
        QCOMPARE(config().value("meta", "auth_token"), QString("token-2"));
        QVERIFY(folder_state(folder) == before);
        QVERIFY(sign_in(3));
        QVERIFY(copy_config_with_username());
        QVERIFY(!QFileInfo::exists(CONFIG_PATH()));
        QVERIFY(QFileInfo::exists(user_config_path(DEVCLOUD_USER)));
        QVERIFY(sign_in(4));
    }

    // The engine's cache on a full disk: the engine goes on without it, so the backup goes through,
    // and the restore index that could not be kept there fails nothing either.
    void a_full_cache_does_not_fail_the_backup()
    {
        QVERIFY(sign_in_with_computer("full-cache"));
        QTemporaryDir data;
        QVERIFY(write_bytes(data.filePath("letter.txt"), "Dear Sir"));
        config().update([&](IniDocument& d) { d.set("inclusions", "paths", data.path()); });
        QVERIFY(QDir().mkpath(CACHE_PATH()));
        if (::mount("tmpfs", QFile::encodeName(CACHE_PATH()).constData(), "tmpfs", 0, "size=64k,mode=0700") !=
            0)
            QSKIP("this machine does not let the test mount a small file system");
        const auto unmount =
            qScopeGuard([] { ::umount2(QFile::encodeName(CACHE_PATH()).constData(), MNT_DETACH); });
        {
            QFile filler(CACHE_PATH() + "/filler");
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(4096, 'x');
            while (filler.write(block) == block.size()) {
            }
        }
        const QDateTime started = QDateTime::currentDateTime();
        BackupThread worker(true);
        worker.set_sleep_ms(600000);
        QSignalSpy complete(&worker, &BackupThread::backup_complete);
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(complete.count() > 0, 120000);
        worker.request_end();
        QVERIFY(worker.wait(60000));
        const HealthRecord record = read_health_record(config().document());
        QVERIFY(record.last_success && *record.last_success >= started.addSecs(-1));
        QVERIFY(!record.last_failure || *record.last_failure < started);
        QCOMPARE(worker.failures_in_a_row(), 0);
        // The engine did meet the full disk.
        QByteArray engine_output;
        for (const QFileInfo& log : QDir(LOGS_PATH()).entryInfoList({"backup-*.txt"}, QDir::Files))
            engine_output += read_bytes_from(log.filePath(), 0);
        QVERIFY2(engine_output.contains("no space left on device"), engine_output.right(2000).constData());
        ++m_injected["the engine's cache (full)"];
    }

    // The user is told when their settings could not be saved, and the dialog keeps their edits.
    void a_settings_save_on_a_full_disk_is_refused_in_plain_words()
    {
        const QString limit = config().value("general", "max_upload_kibs");
        const QByteArray before = read_bytes_from(CONFIG_PATH(), 0);
        MessageBox::clear_shown();
        SettingsDialog dialog(nullptr);
        dialog.show();
        child<QSpinBox>(&dialog, "max_upload_kibs_spin_box")->setValue(777);
        {
            const Injected injected(FAULTS[1]);
            press(child<QPushButton>(&dialog, "save_button"));
        }
        ++m_injected["config.ini (settings dialog)"];
        QVERIFY(dialog.isVisible());
        QVERIFY(!MessageBox::shown().isEmpty());
        QCOMPARE(MessageBox::shown().last().text,
                 QStringLiteral("Your settings could not be saved. Make sure the Stowvane data folder can be "
                                "written, then try again."));
        QCOMPARE(config().value("general", "max_upload_kibs"), limit);
        QCOMPARE(read_bytes_from(CONFIG_PATH(), 0), before);
        // Once the disk has room again, the same press saves.
        press(child<QPushButton>(&dialog, "save_button"));
        QCOMPARE(config().value("general", "max_upload_kibs"), QString("777"));
        dialog.reject();
    }
};

int main(int argc, char** argv)
{
    // libfiu's wrappers for this process alone, not for the session the test runs in: it starts
    // itself again with them preloaded, and its own children run without them.
    const QByteArray preload = qgetenv("STOWVANE_FIU_PRELOAD");
    if (!preload.isEmpty() && !qgetenv("LD_PRELOAD").contains(preload)) {
        qputenv("LD_PRELOAD", preload);
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    QApplication app(argc, argv);
    TestDiskFaults test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_disk_faults.moc"
