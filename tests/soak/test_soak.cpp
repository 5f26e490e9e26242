// A long life in a few minutes: the backup worker, the real engine and devcloud through hundreds of
// cycles, with faults drawn at random from a seeded generator (the fault table's rows that end a cycle
// within seconds, several at once) and the user in between: settings saves, a pause (a scheduled
// backup must skip, "Backup Now" still runs) and its end. Each cycle is a worker of its own, made as
// the control panel makes it, "Backup Now" or scheduled, while the last cycle's worker is still in
// its pause and is asked to end. After every cycle the client's state must be right; every 20 cycles
// the newest snapshot is restored whole through the restore worker, into a folder or over damaged
// files at their original place, and compared byte for byte with the files as they were at that
// backup; at the end memory must be within 10 MB of cycle 20's, and the open descriptors where they
// were.
//
// STOWVANE_SOAK_CYCLES sets the length (200 unless set), STOWVANE_SOAK_SEED repeats a run.
#include "support/devcloudprocess.h"
#include "support/testenv.h"

#include "account/keyring.h"
#include "backup/backupthread.h"
#include "backup/health.h"
#include "engine/apirestic.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "foundation/ini.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "restore/restorethread.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <limits>
#include <malloc.h>
#include <map>

namespace {
int cycle_count()
{
    const int set = qEnvironmentVariableIntValue("STOWVANE_SOAK_CYCLES");
    return set > 0 ? set : 200;
}

// The engine children of this process, by process id (the engine is the bundled program).
QList<qint64> engine_children()
{
    QList<qint64> found;
    const QString parent = QString::number(QCoreApplication::applicationPid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(stat.readAll());
        const QStringList fields = text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        if (fields.value(1) != parent)
            continue;
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid))
                .symLinkTarget()
                .endsWith(QLatin1String("stowvane.exe")))
            found << pid.toLongLong();
    }
    return found;
}

// The process's own resident memory (`RssAnon`, or the whole resident set with `VmRSS`), once the
// allocator has handed its free pages back: what is in use, not what a large passing allocation once
// took. The whole resident set also counts the pages of the libraries' code, which grows as rarer
// paths run for the first time; those pages are the shared files', not memory the client holds.
qint64 resident_kib(const QByteArray& field = "RssAnon:")
{
    malloc_trim(0);
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

int open_descriptors()
{
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Every file under `folder`, by its path below it, with its bytes.
std::map<QString, QByteArray> files_of(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(folder).relativeFilePath(path)] = read_bytes(path);
    }
    return files;
}

// Where the lines written to the log from now on begin: today's log and its size.
struct LogMark
{
    QDate date;
    qint64 size = 0;
};
LogMark log_mark()
{
    const QDate today = clock_now().date();
    return {today, QFileInfo(general_log_path(today)).size()};
}

// Whether a line written to the log since `mark` ends with `message`: read from the mark on only (the
// log grows by megabytes over a long run), and in the next day's log from its start once the day
// has changed.
bool logged_after(const LogMark& mark, const QByteArray& message)
{
    const auto has_line = [&](const QDate& date, qint64 from) {
        QFile log(general_log_path(date));
        if (!log.open(QIODevice::ReadOnly) || !log.seek(from))
            return false;
        const QList<QByteArray> lines = log.readAll().split('\n');
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QByteArray& line) { return line.trimmed().endsWith(message); });
    };
    const QDate today = clock_now().date();
    return has_line(mark.date, mark.size) || (today != mark.date && has_line(today, 0));
}

// Restores `paths` of a snapshot through the restore worker, as the restore dialog starts it; empty
// when it was restored, else how it ended.
QString restore_through_worker(const RestoreRequest& request)
{
    RestoreThread worker(request, DEVCLOUD_PASSWORD);
    QString ended = QStringLiteral("no end reported");
    QObject::connect(
        &worker, &RestoreThread::restored, &worker, [&] { ended.clear(); }, Qt::DirectConnection);
    QObject::connect(
        &worker, &RestoreThread::failed, &worker, [&] { ended = QStringLiteral("failed"); },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &RestoreThread::incomplete, &worker, [&] { ended = QStringLiteral("incomplete"); },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &RestoreThread::not_writable, &worker, [&] { ended = QStringLiteral("not writable"); },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &RestoreThread::conflicts_found, &worker,
        [&](const Conflicts&) { worker.answer_conflicts(ConflictRule::Replace); }, Qt::DirectConnection);
    worker.start();
    worker.wait();
    return ended;
}

enum class Fault
{
    SpaceUsage502,
    SpaceUsageTimeOut,
    ComputerLookup502,
    EngineKilled,
    QuotaFull,
    KeyringStall,
};
const std::vector<std::pair<Fault, const char*>> FAULT_NAMES = {
    {Fault::SpaceUsage502, "space usage 502"},
    {Fault::SpaceUsageTimeOut, "space usage time-out"},
    {Fault::ComputerLookup502, "computer lookup 502"},
    {Fault::EngineKilled, "engine killed"},
    {Fault::QuotaFull, "quota full"},
    {Fault::KeyringStall, "keyring stall"},
};
} // namespace

class TestSoak : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    QTemporaryDir m_data;
    std::optional<Computer> m_computer;

    // Makes every engine command open the repository in a millisecond rather than half a second
    // (tests/support/weaken-key.py): the cycles are the point here, not the key derivation.
    bool weaken_repository_key() const
    {
        const QString folder =
            m_cloud.data_folder() + QStringLiteral("/storage/") + QString::number(m_computer->id);
        return QProcess::execute(
                   QStringLiteral("/usr/bin/python3"),
                   {qEnvironmentVariable("STOWVANE_WEAKEN_KEY"), folder, m_computer->restic_password}) == 0;
    }

    void change_files(QRandomGenerator& random, int cycle) const
    {
        for (int i = 0; i < 3; ++i) {
            const QString name =
                QStringLiteral("folder %1/file %2.txt").arg(random.bounded(4)).arg(random.bounded(40));
            QByteArray bytes(int(random.bounded(1, 20000)), Qt::Uninitialized);
            for (char& byte : bytes)
                byte = char(random.bounded(256));
            QVERIFY(write_bytes(m_data.filePath(name), bytes + QByteArray::number(cycle)));
        }
    }

    void apply(Fault fault)
    {
        switch (fault) {
        case Fault::SpaceUsage502:
            m_cloud.fault("^/api/v1/user/space-usage$", 502, "{}", 1);
            break;
        case Fault::SpaceUsageTimeOut:
            qputenv("STOWVANE_HTTP_TIMEOUT_MS", "1000");
            m_cloud.fault("^/api/v1/user/space-usage$", 0, {}, 1, 2500);
            break;
        case Fault::ComputerLookup502:
            m_cloud.fault("^/api/v1/backups/" + QString::number(m_computer->id) + "$", 502, "{}", 1, 0,
                          "GET");
            break;
        case Fault::QuotaFull:
            m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 1000}, {"used", 1000}});
            break;
        case Fault::KeyringStall:
            set_keyring_time_limit_ms(1500);
            ::kill(pid_t(keyring_daemon_pid()), SIGSTOP);
            break;
        case Fault::EngineKilled:
            break; // while the cycle runs
        }
    }

    void clear_faults()
    {
        m_cloud.reset();
        qunsetenv("STOWVANE_HTTP_TIMEOUT_MS");
        m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 5e9}, {"used", 0}});
        ::kill(pid_t(keyring_daemon_pid()), SIGCONT);
        set_keyring_time_limit_ms(0);
    }

private slots:
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        m_computer = sign_in_with_computer(QStringLiteral("soak-box"));
        QVERIFY(m_computer);
        config().update([&](IniDocument& d) {
            d.set("inclusions", "paths", m_data.path());
            d.set("general", "backup_schedule", "Automatic");
        });
        QRandomGenerator random(1);
        change_files(random, 0);
        // The first backup makes the repository; then its key is made cheap to open.
        BackupThread first(true);
        QSignalSpy ended(&first, &BackupThread::cycle_ended);
        first.start();
        QTRY_VERIFY_WITH_TIMEOUT(ended.count() > 0, 120000);
        first.request_end();
        QVERIFY(first.wait(60000));
        QVERIFY(read_health_record(config().document()).last_success);
        QVERIFY(weaken_repository_key());
    }

    void cleanupTestCase() { clear_faults(); }

    void hundreds_of_cycles_with_faults_lose_nothing()
    {
        QRandomGenerator random(seed_from("STOWVANE_SOAK_SEED"));
        const int cycles = cycle_count();
        std::map<QString, int> injected;
        int restores = 0;
        qint64 bytes_compared = 0;
        qint64 worst_recovery_ms = 0;
        qint64 rss_at_20 = 0;
        qint64 rss_end = 0;
        int fds_at_20 = std::numeric_limits<int>::max();
        int fds_end = std::numeric_limits<int>::max();
        QElapsedTimer since_failure;
        bool failing = false;
        int pauses = 0;
        int pressed = 0;
        int scheduled_runs = 0;
        std::unique_ptr<BackupThread> previous;

        for (int cycle = 1; cycle <= cycles; ++cycle) {
            // What this cycle meets: after a faulted cycle, none (the recovery must show).
            std::vector<Fault> faults;
            if (!failing && random.bounded(100) < 35) {
                faults.push_back(FAULT_NAMES[random.bounded(int(FAULT_NAMES.size()))].first);
                if (random.bounded(100) < 25)
                    faults.push_back(FAULT_NAMES[random.bounded(int(FAULT_NAMES.size()))].first);
            }
            for (const Fault fault : faults) {
                apply(fault);
                for (const auto& [known, name] : FAULT_NAMES)
                    if (known == fault)
                        ++injected[QString::fromLatin1(name)];
            }
            // Now and then the user: a settings save, or a pause, which a scheduled backup must
            // respect while "Backup Now" still runs.
            if (random.bounded(100) < 10)
                QVERIFY(config().update_or_keep([&](IniDocument& d) {
                    d.set("general", "max_upload_kibs", QString::number(random.bounded(2) * 100000));
                }));
            bool paused_now = false;
            if (random.bounded(100) < 8) {
                QVERIFY(config().update_or_keep([&](IniDocument& d) {
                    d.set("general", "paused_until", storable_time(clock_now().addSecs(3600)));
                }));
                paused_now = true;
                ++pauses;
                const HealthRecord before = read_health_record(config().document());
                const LogMark log_before = log_mark();
                BackupThread scheduled(false);
                scheduled.set_sleep_ms(600000);
                scheduled.start();
                QTRY_VERIFY_WITH_TIMEOUT(logged_after(log_before, "Skipped backup (paused)."), 30000);
                scheduled.request_end();
                QVERIFY(scheduled.wait(60000));
                QVERIFY2(engine_children().isEmpty(), "a paused scheduled backup started the engine");
                QVERIFY(read_health_record(config().document()).last_success == before.last_success);
            }
            // Mostly "Backup Now"; now and then the scheduled backup, which runs only once the pause
            // has ended.
            const bool backup_now = random.bounded(100) < 80;
            if (paused_now && !backup_now) {
                QVERIFY(
                    config().update_or_keep([](IniDocument& d) { d.set("general", "paused_until", ""); }));
                paused_now = false;
            }
            ++(backup_now ? pressed : scheduled_runs);
            change_files(random, cycle);
            const auto files_now = files_of(m_data.path());
            const QDateTime started = QDateTime::currentDateTime().addMSecs(-1);
            const bool kill_engine =
                std::find(faults.begin(), faults.end(), Fault::EngineKilled) != faults.end();
            // Each cycle its own worker, made as the control panel makes it: the last cycle's worker,
            // in its pause (or its back-off), is asked to end as the new one starts, and the cycle
            // starts only now, with this cycle's faults in place.
            auto worker = std::make_unique<BackupThread>(backup_now);
            worker->set_sleep_ms(600000);
            worker->set_first_retry_ms(600000);
            auto ended = std::make_unique<QSignalSpy>(worker.get(), &BackupThread::cycle_ended);
            const int seen = 0;
            QStringList names;
            for (const Fault fault : faults)
                for (const auto& [known, name] : FAULT_NAMES)
                    if (known == fault)
                        names << QString::fromLatin1(name);
            QElapsedTimer took;
            took.start();
            qInfo("cycle %d (%s%s): %s", cycle, backup_now ? "Backup Now" : "scheduled",
                  paused_now ? ", paused" : "", names.isEmpty() ? "no fault" : qPrintable(names.join(", ")));
            if (previous)
                previous->request_end();
            worker->start();
            if (previous) {
                QVERIFY(previous->wait(60000));
                previous.reset();
            }
            if (kill_engine) {
                QTRY_VERIFY_WITH_TIMEOUT(!engine_children().isEmpty() || ended->count() > seen, 60000);
                for (const qint64 pid : engine_children())
                    ::kill(pid_t(pid), SIGKILL);
            }
            QTRY_VERIFY_WITH_TIMEOUT(ended->count() > seen, 120000);
            // The worker stays, in its pause, until the next cycle's worker replaces it.
            previous = std::move(worker);
            clear_faults();
            if (paused_now)
                QVERIFY(
                    config().update_or_keep([](IniDocument& d) { d.set("general", "paused_until", ""); }));
            qInfo("cycle %d ended after %lld ms", cycle, took.elapsed());

            // The state after the cycle.
            const HealthRecord health = read_health_record(config().document());
            const bool succeeded = health.last_success && *health.last_success >= started &&
                                   (!health.last_failure || *health.last_failure < *health.last_success);
            const Result<IniDocument> settings = parse_ini(QString::fromUtf8(read_bytes(CONFIG_PATH())));
            QVERIFY2(settings, "config.ini does not parse");
            QCOMPARE(settings->value("meta", "username"), std::optional<QString>(DEVCLOUD_USER));
            QVERIFY(!settings->value("meta", "auth_token").value_or(QString()).isEmpty());
            const QString status = get_current_status().value_or(QString());
            if (succeeded)
                QVERIFY2(!status.contains(QLatin1String("failed")), qPrintable(status));
            else
                QVERIFY2(
                    health.last_failure && *health.last_failure >= started &&
                        health.failure_kind != FailureKind::None,
                    qPrintable(
                        QStringLiteral("cycle %1: neither a success nor a failure recorded").arg(cycle)));
            QTRY_VERIFY_WITH_TIMEOUT(engine_children().isEmpty(), 30000);
            if (faults.empty() && !failing)
                QVERIFY2(succeeded, qPrintable(QStringLiteral("cycle %1 failed without a fault").arg(cycle)));
            if (!succeeded && !failing) {
                failing = true;
                since_failure.start();
            } else if (succeeded && failing) {
                failing = false;
                worst_recovery_ms = std::max(worst_recovery_ms, since_failure.elapsed());
            }
            if (failing && faults.empty())
                QVERIFY2(
                    false,
                    qPrintable(QStringLiteral("cycle %1: no recovery once the faults cleared").arg(cycle)));

            // Memory between two cycles, before any restore of this one; the descriptors' floor over
            // the cycles around the 20th and over the last 20 (the connections open at one instant
            // come and go; a leak raises the floor).
            if (cycle == 20)
                rss_at_20 = resident_kib();
            if (cycle % 100 == 0)
                qInfo("cycle %d: memory %lld KiB (all resident %lld KiB), descriptors %d", cycle,
                      resident_kib(), resident_kib("VmRSS:"), open_descriptors());
            if (cycle == cycles)
                rss_end = resident_kib();
            if (cycle >= 11 && cycle <= 30)
                fds_at_20 = std::min(fds_at_20, open_descriptors());
            if (cycle > cycles - 20)
                fds_end = std::min(fds_end, open_descriptors());
            // Every 20 cycles, the newest snapshot restored whole and compared with the files it took.
            if (succeeded && cycle % 20 == 0) {
                const FinishedProcess listed = list_snapshots(*m_computer);
                const QJsonArray snapshots = QJsonDocument::fromJson(listed.output).array();
                QVERIFY(!snapshots.isEmpty());
                QString newest;
                QString newest_time;
                for (const QJsonValue& snapshot : snapshots)
                    if (snapshot["time"].toString() > newest_time) {
                        newest_time = snapshot["time"].toString();
                        newest = snapshot["id"].toString();
                    }
                // Through the restore worker, as the restore dialog starts it: into a folder of the
                // user's choice, or, every other time, at the original place over a file deleted and
                // a file damaged since, replacing them.
                RestoreRequest request;
                request.computer_id = QString::number(m_computer->id);
                request.snapshot_id = newest;
                request.snapshot_time = newest_time;
                request.paths = {m_data.path()};
                request.rule = ConflictRule::Replace;
                QTemporaryDir target;
                QString restored_folder;
                if (restores % 2 == 0) {
                    request.destination = RestoreDestination{RestorePlace::Folder, target.path(), true};
                    restored_folder = target.path() + m_data.path();
                } else {
                    request.destination = RestoreDestination{RestorePlace::Original, {}, true};
                    restored_folder = m_data.path();
                    auto name = files_now.begin();
                    QVERIFY(QFile::remove(m_data.filePath(name->first)));
                    std::advance(name, qsizetype(files_now.size()) / 2);
                    QVERIFY(write_bytes(m_data.filePath(name->first), "damaged"));
                }
                const QString ended_as = restore_through_worker(request);
                QVERIFY2(ended_as.isEmpty(),
                         qPrintable(QStringLiteral("cycle %1: the restore %2").arg(cycle).arg(ended_as)));
                const auto restored = files_of(restored_folder);
                QVERIFY2(restored == files_now,
                         qPrintable(QStringLiteral("cycle %1: the restore differs").arg(cycle)));
                ++restores;
                for (const auto& [name, bytes] : restored)
                    bytes_compared += bytes.size();
            }
        }
        QStringList by_kind;
        int total = 0;
        for (const auto& [name, count] : injected) {
            by_kind << QStringLiteral("%1: %2").arg(name).arg(count);
            total += count;
        }
        if (previous) {
            previous->request_end();
            QVERIFY(previous->wait(60000));
        }
        qInfo("%d cycles (%d Backup Now, %d scheduled, %d paused); %d faults injected (%s); %d restores "
              "compared, %lld bytes; worst recovery %lld ms; memory %lld KiB at cycle 20, %lld KiB at the "
              "end; descriptors %d and %d",
              cycles, pressed, scheduled_runs, pauses, total, qPrintable(by_kind.join(", ")), restores,
              bytes_compared, worst_recovery_ms, rss_at_20, rss_end, fds_at_20, fds_end);
        if (cycles >= 40) {
            QVERIFY2(rss_end - rss_at_20 < 10 * 1024, "memory grew by more than 10 MB since cycle 20");
            QCOMPARE(fds_end, fds_at_20);
        }
    }
};

QTEST_GUILESS_MAIN(TestSoak)
#include "test_soak.moc"
