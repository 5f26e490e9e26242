// The client killed at any instant (a power cut of the process, a crash, the system ending it at
// logout): the test starts the client's own code in a child process that signs in, saves settings,
// writes its status files, heartbeat, restore indexes and change journal, logs out and in again,
// backs up with the real engine against devcloud and restores through the restore worker, and ends
// it with SIGKILL at random instants, again and again. After each kill, before anything starts
// again, the files must be as a start finds them usable: config.ini whole (the old content or the
// new, never a mix, never empty), the same sign-in state, every index and change list sound, every
// restored file whole, and no staging folder left once the start has cleared up. At the end the
// next backup succeeds, and the stored repository passes the engine's own check.
//
// The first run (sign-in, the computer registered, its repository made, the first backup) is killed
// the same way, from a client that has never run, again and again: each start after a kill must
// come up signed out or signed in with a computer that backs up.
//
// The two run as two tests side by side (STOWVANE_TEST_PART 1 and 2); without it one program runs
// both.
#include "support/devcloudprocess.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/backupthread.h"
#include "backup/health.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/heartbeat.h"
#include "foundation/ini.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "restore/restorethread.h"
#include "restore/staging.h"
#include "setup/initializethread.h"
#include "snapshots/changefile.h"
#include "snapshots/childrenmap.h"
#include "snapshots/history.h"
#include "snapshots/indexcache.h"
#include "snapshots/snapshotindex.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>

namespace {
const char* const CHILD_SEED = "STOWVANE_KILL_CHILD_SEED";
const char* const CHILD_FIRST_RUN = "STOWVANE_KILL_CHILD_FIRST_RUN";
const char* const SNAPSHOT = "STOWVANE_KILL_SNAPSHOT";
const char* const SNAPSHOT_TIME = "STOWVANE_KILL_SNAPSHOT_TIME";
const QString COMPUTER_NAME = QStringLiteral("killed-box");

// How many kills: STOWVANE_KILLS, 200 unless set (longer by hand); one in ten of them in the first
// run.
int kill_count()
{
    const int set = qEnvironmentVariableIntValue("STOWVANE_KILLS");
    return set > 0 ? set : 200;
}
int first_run_kills()
{
    return std::max(1, kill_count() / 10);
}

// Whether this program runs test function `part` (1 or 2): all of them when no part is set.
bool runs_part(int part)
{
    bool numeric = false;
    const int set = qEnvironmentVariableIntValue("STOWVANE_TEST_PART", &numeric);
    return !numeric || set == part;
}

// The bytes of the data folder's documents as they were backed up; a restore puts back exactly these.
QByteArray document_bytes(int number)
{
    return QByteArray(4000 + number, char('a' + number));
}
const QByteArray DAMAGED = "damaged";

// A backup with the real engine, run to its end as "Backup Now" runs it; whether it completed.
bool back_up_once()
{
    BackupThread worker(true);
    worker.set_sleep_ms(600000);
    std::atomic<bool> complete = false;
    QObject::connect(&worker, &BackupThread::backup_complete, [&] { complete = true; });
    worker.start();
    while (!complete && !worker.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    worker.request_end();
    worker.wait();
    return complete && worker.failures_in_a_row() == 0;
}

// The settings probe and its check: a file that holds one without the other is a mix.
QString probe_check(const QString& probe)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(probe.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QString snapshot_id_of(quint32 number)
{
    return QStringLiteral("%1").arg(number, 8, 16, QLatin1Char('0')) + QStringLiteral("a1b2c3d4");
}

// The steps that are the client's own file writes.
const QList<QByteArray> WRITES = {"settings save", "status files", "index write", "journal write"};

// What the child says it is doing, a line at a time.
void say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Signed in again, as the login dialog does: a fresh token, and the settings the user left.
bool sign_in_again()
{
    const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
    const QString token =
        reply ? reply->value("user").toObject().value("access_token").toString() : QString();
    return !token.isEmpty() && restore_config_from_username(DEVCLOUD_USER, [&](IniDocument& d) {
        d.set("meta", "auth_token", token);
    });
}

// A start that finds the user signed out (killed in a logout) signs in again first.
bool signed_in_at_start()
{
    return !config().value("meta", "auth_token").isEmpty() || !is_user_config_path_exists(DEVCLOUD_USER) ||
           sign_in_again();
}

// ---- The child: the client's own code, step after step until it is killed.
int child_main(int argc, char** argv, quint32 seed)
{
    QCoreApplication app(argc, argv);
    if (!setup_data_directory() || !init_config())
        return 2;
    init_translator();
    QRandomGenerator random(seed);
    if (!signed_in_at_start())
        return 3;
    const QString computer_id = config().value("meta", "computer_id");
    say(QStringLiteral("ready"));
    for (quint32 round = seed % 100000 * 1000;; ++round) {
        const quint32 step = random.bounded(100);
        if (step < 25) {
            say(QStringLiteral("step settings save"));
            const QString probe = QString::number(round);
            config().update_or_keep([&](IniDocument& d) {
                d.set("general", "kill_probe", probe);
                d.set("general", "kill_probe_check", probe_check(probe));
            });
        } else if (step < 45) {
            say(QStringLiteral("step status files"));
            save_current_status(QStringLiteral("Status %1").arg(round));
            save_selected_files(QStringLiteral("%1 files").arg(round));
            heartbeat();
        } else if (step < 65) {
            say(QStringLiteral("step index write"));
            ChildrenMapBuilder builder(64);
            for (quint32 file = 0; file < 50; ++file) {
                const QByteArray line =
                    QStringLiteral(R"({"name":"f%1","path":"/d/f%1","type":"file","size":%2,)"
                                   R"("mtime":"2026-12-01T10:00:00Z","struct_type":"node"})")
                        .arg(file)
                        .arg(round)
                        .toUtf8();
                builder.add_line(line.constData(), size_t(line.size()));
            }
            const QString id = snapshot_id_of(round % 4);
            save_snapshot_index(id, SnapshotIndex::encode(*builder.finish(), {id, computer_id}));
        } else if (step < 80) {
            say(QStringLiteral("step journal write"));
            std::vector<SnapshotMoment> moments;
            for (quint32 day = 0; day <= round % 20; ++day)
                moments.push_back(
                    {snapshot_id_of(100 + day), qint64(1790000000000) + qint64(day) * 86400000, QString()});
            ChildrenMapBuilder builder(64);
            const QByteArray line = QStringLiteral(R"({"name":"a","path":"/a","type":"file","size":%1,)"
                                                   R"("mtime":"2026-12-01T10:00:00Z","struct_type":"node"})")
                                        .arg(round)
                                        .toUtf8();
            builder.add_line(line.constData(), size_t(line.size()));
            record_snapshot_changes(computer_id, moments.back().id, *index_of_map(*builder.finish()),
                                    moments);
        } else if (step < 86) {
            say(QStringLiteral("step logout and sign-in"));
            if (copy_config_with_username() && !sign_in_again())
                return 3;
        } else if (step < 90) {
            say(QStringLiteral("step sign-in"));
            if (const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD)) {
                config().set("meta", "auth_token",
                             reply->value("user").toObject().value("access_token").toString());
                save_password_in_keyring(DEVCLOUD_PASSWORD);
            }
        } else if (step < 95) {
            say(QStringLiteral("step backup"));
            back_up_once();
        } else {
            // The first snapshot through the restore worker: over a damaged document at the original
            // place, or into a folder of the user's choice.
            say(QStringLiteral("step restore"));
            const QString data = config().value("inclusions", "paths");
            RestoreRequest request;
            request.computer_id = computer_id;
            request.snapshot_id = qEnvironmentVariable(SNAPSHOT);
            request.snapshot_time = qEnvironmentVariable(SNAPSHOT_TIME);
            request.paths = {data};
            request.rule = ConflictRule::Replace;
            if (round % 2 == 0) {
                // Damaged in one step, so that a kill never leaves a document cut short by the test.
                write_file_atomically(data + QStringLiteral("/doc %1.txt").arg(round % 20), DAMAGED);
                request.destination = RestoreDestination{RestorePlace::Original, {}, true};
            } else {
                request.destination = RestoreDestination{
                    RestorePlace::Folder, QDir::homePath() + QStringLiteral("/restored"), true};
            }
            RestoreThread worker(request, DEVCLOUD_PASSWORD);
            worker.start();
            worker.wait();
        }
        say(QStringLiteral("done"));
    }
}

// ---- The child of the first run: a client that has not run before signs in and backs up, as the
// welcome and login dialogs and then the first "Backup Now" do; a start after a kill finishes what the
// kill cut short.
int first_run_main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!setup_data_directory() || !init_config())
        return 2;
    init_translator();
    say(QStringLiteral("ready"));
    // As the login dialog signs in (the token saved) and then sets the client up; a start that finds it
    // not set up begins again.
    if (config().value("meta", "initialized") != QLatin1String("yes")) {
        say(QStringLiteral("step first sign-in"));
        const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        if (!reply)
            return 3;
        config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        say(QStringLiteral("step first set-up"));
        InitializeOptions options;
        options.install_agents = [] { return Status::ok(); };
        if (const QString failed = initialize_client(DEVCLOUD_USER, DEVCLOUD_PASSWORD, options);
            !failed.isEmpty()) {
            say(QStringLiteral("failed: ") + failed);
            return 3;
        }
    }
    // The test's folder in place of the home folder the sign-in selects.
    config().set("inclusions", "paths", qEnvironmentVariable(CHILD_FIRST_RUN));
    say(QStringLiteral("step first backup"));
    if (!back_up_once())
        return 4;
    say(QStringLiteral("done"));
    return 0;
}

// Every folder under `folder` (or `folder` itself) that is a restore's staging folder.
QStringList staging_folders(const QString& folder)
{
    QStringList found;
    QDirIterator folders(folder, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (folders.hasNext())
        if (const QString path = folders.next(); folders.fileName().startsWith(RESTORE_STAGING_PREFIX))
            found << path;
    return found;
}

// Every file under `folder` whose name ends in a temporary suffix: a dot and eight hex digits
// (what an interrupted quick replacement leaves).
QStringList leftovers(const QString& folder)
{
    static const QRegularExpression temporary(QStringLiteral("\\.[0-9a-f]{8}$"));
    QStringList found;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        if (const QString path = files.next(); temporary.match(path).hasMatch())
            found << path;
    return found;
}
} // namespace

class TestKills : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    QTemporaryDir m_data;
    std::optional<Computer> m_computer;

    // What a start would find: config.ini whole, the sign-in state one of the two the child went
    // between, the indexes and change lists sound. Empty when all holds, else what does not.
    QString broken_state() const
    {
        const QString config_path = CONFIG_PATH();
        const bool signed_out_copy = QFileInfo::exists(user_config_path(DEVCLOUD_USER));
        if (!QFileInfo::exists(config_path)) {
            // Between the logout's two steps only: the copy is written before config.ini goes.
            if (!signed_out_copy)
                return QStringLiteral("neither config.ini nor the signed-out copy is there");
        } else {
            const QByteArray bytes = read_bytes(config_path);
            if (bytes.isEmpty())
                return QStringLiteral("config.ini is empty");
            const Result<IniDocument> parsed = parse_ini(QString::fromUtf8(bytes));
            if (!parsed)
                return QStringLiteral("config.ini does not parse: %1").arg(parsed.error());
            if (!validate_config_document(*parsed))
                return QStringLiteral("config.ini is not a usable settings file");
            const QString probe = parsed->value("general", "kill_probe").value_or(QString());
            if (!probe.isEmpty() && parsed->value("general", "kill_probe_check") != probe_check(probe))
                return QStringLiteral("config.ini mixes two saves");
            if (parsed->value("meta", "auth_token").value_or(QString()).isEmpty() && !signed_out_copy)
                return QStringLiteral("config.ini is signed out, with no signed-out copy");
            if (!parsed->value("meta", "auth_token").value_or(QString()).isEmpty() &&
                parsed->value("meta", "computer_id") != QString::number(m_computer->id))
                return QStringLiteral("config.ini lost the computer");
        }
        QDirIterator indexes(INDEX_FOLDER_PATH(), {"*.index"}, QDir::Files);
        while (indexes.hasNext()) {
            const QString path = indexes.next();
            const QString id = indexes.fileInfo().completeBaseName();
            if (const auto opened = SnapshotIndex::open_file(path, id); !opened)
                return QStringLiteral("index %1 is damaged: %2").arg(id, opened.error());
        }
        QDirIterator lists(HISTORY_FOLDER_PATH(), QDir::Files, QDirIterator::Subdirectories);
        while (lists.hasNext()) {
            const QString path = lists.next();
            if (path.contains(QRegularExpression(QStringLiteral("\\.[0-9a-f]{8}$"))))
                continue;
            const QString id = lists.fileInfo().completeBaseName();
            if (const auto opened = ChangeList::open_file(path, id); !opened)
                return QStringLiteral("change list %1 is damaged: %2").arg(id, opened.error());
        }
        // A restore moves each file into its place in one step: every document is there and whole,
        // as backed up or as damaged before the restore, and every file restored into the folder is
        // whole too.
        for (int number = 0; number < 20; ++number) {
            const QString name = QStringLiteral("doc %1.txt").arg(number);
            const QByteArray bytes = read_bytes(m_data.filePath(name));
            if (bytes != document_bytes(number) && bytes != DAMAGED)
                return QStringLiteral("%1 is not whole at its place (%2 bytes)").arg(name).arg(bytes.size());
            const QString restored = restored_folder() + m_data.path() + QLatin1Char('/') + name;
            if (QFileInfo::exists(restored) && read_bytes(restored) != document_bytes(number))
                return QStringLiteral("%1 is not whole in the restore folder").arg(name);
        }
        return {};
    }

    static QString restored_folder() { return QDir::homePath() + QStringLiteral("/restored"); }

    // The staging folders that are left anywhere a restore makes them.
    QStringList staging_left() const
    {
        return staging_folders(HOME_PATH()) + staging_folders(m_data.path()) +
               staging_folders(restored_folder());
    }

private slots:
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        m_computer = sign_in_with_computer(COMPUTER_NAME);
        QVERIFY(m_computer);
        for (int i = 0; i < 20; ++i)
            QVERIFY(write_bytes(m_data.filePath(QStringLiteral("doc %1.txt").arg(i)), document_bytes(i)));
        config().update([&](IniDocument& d) { d.set("inclusions", "paths", m_data.path()); });
        if (!runs_part(1))
            return;
        // The first snapshot, which the children restore.
        QVERIFY(back_up_once());
        const QJsonArray snapshots = QJsonDocument::fromJson(list_snapshots(*m_computer).output).array();
        QCOMPARE(snapshots.size(), 1);
        qputenv(SNAPSHOT, snapshots[0]["id"].toString().toUtf8());
        qputenv(SNAPSHOT_TIME, snapshots[0]["time"].toString().toUtf8());
    }

    void the_client_survives_kills_at_any_instant()
    {
        if (!runs_part(1))
            QSKIP("the other part runs this");
        QRandomGenerator random(seed_from("STOWVANE_KILL_SEED"));
        std::map<QString, int> kills_by_step;
        const int kills = kill_count() - first_run_kills();
        for (int kill = 0; kill < kills; ++kill) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(CHILD_SEED, QString::number(random.generate() % 1000000 + 1));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), {});
            QVERIFY(child.waitForStarted(10000));
            QByteArray said;
            while (!said.contains("ready\n")) {
                QVERIFY2(child.waitForReadyRead(30000), "the child did not start");
                said += child.readAll();
            }
            // A third of the kills soon after the start, a third later, when a backup may be under
            // way, and a third aimed at one of the file writes: as soon as the child says it begins
            // one, within the next two milliseconds.
            const qsizetype ready_at = said.indexOf("ready\n");
            if (const quint32 mode = random.bounded(3); mode < 2) {
                const int delay_ms = int(random.bounded(mode == 0 ? 80 : 1200));
                QElapsedTimer waited;
                waited.start();
                while (waited.elapsed() < delay_ms && child.state() == QProcess::Running)
                    child.waitForReadyRead(int(delay_ms - waited.elapsed()) + 1);
            } else {
                const QByteArray target =
                    "step " + WRITES[int(random.bounded(quint32(WRITES.size())))] + "\n";
                while (said.indexOf(target, ready_at) < 0 && child.waitForReadyRead(10000))
                    said += child.readAll();
                const qint64 spin_ns = qint64(random.bounded(2000000));
                QElapsedTimer waited;
                waited.start();
                while (waited.nsecsElapsed() < spin_ns) {
                }
            }
            QCOMPARE(child.state(), QProcess::Running);
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(10000));
            said += child.readAll();
            // The step it was in: its last "step" line, unless a "done" came after it.
            const QList<QByteArray> lines = said.split('\n');
            QString window = QStringLiteral("between steps");
            for (const QByteArray& line : lines) {
                if (line.startsWith("step "))
                    window = QString::fromUtf8(line.mid(5));
                else if (line == "done")
                    window = QStringLiteral("between steps");
            }
            ++kills_by_step[window];
            const QString broken = broken_state();
            QVERIFY2(
                broken.isEmpty(),
                qPrintable(QStringLiteral("after kill %1 (in %2): %3").arg(kill + 1).arg(window, broken)));
            // What a restore's kill left in staging is cleared away by the next start.
            remove_stale_staging_folders();
            QVERIFY2(staging_left().isEmpty(), qPrintable(staging_left().join(QLatin1Char('\n'))));
        }
        QStringList figures;
        for (const auto& [step, count] : kills_by_step)
            figures << QStringLiteral("%1: %2").arg(step).arg(count);
        qInfo("%d kills survived, by step: %s", kills, qPrintable(figures.join(", ")));
        // A kill in a quick replacement leaves its temporary file; the next start clears them away.
        qInfo("temporary files left behind by the kills: %lld", qint64(leftovers(m_home.data()).size()));
        for (const QString& folder : {HOME_PATH(), INDEX_FOLDER_PATH(), HISTORY_FOLDER_PATH()})
            remove_interrupted_replacements(folder);
        QCOMPARE(leftovers(m_home.data()), QStringList());

        // The client starts again as it would: the settings as the last kill left them.
        QVERIFY(init_config());
        QVERIFY(!take_config_reset_notice());
        QVERIFY(signed_in_at_start());
        QCOMPARE(config().value("meta", "computer_id"), QString::number(m_computer->id));
        // The next backup goes through, whatever lock a killed engine left.
        const QDateTime started = QDateTime::currentDateTime();
        BackupThread worker(true);
        worker.set_sleep_ms(600000);
        QSignalSpy complete(&worker, &BackupThread::backup_complete);
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(complete.count() > 0, 180000);
        worker.request_end();
        QVERIFY(worker.wait(60000));
        QCOMPARE(worker.failures_in_a_row(), 0);
        const HealthRecord record = read_health_record(config().document());
        QVERIFY(record.last_success && *record.last_success >= started.addSecs(-1));
        // And the stored repository is sound: the engine's own check, reading all its data.
        unlock_repo(*m_computer);
        const FinishedProcess checked = run_check(*m_computer, 1, 1);
        QVERIFY2(checked.succeeded(), checked.output.right(2000).constData());
        // A last restore puts every document back as it was backed up.
        RestoreRequest request;
        request.computer_id = QString::number(m_computer->id);
        request.snapshot_id = qEnvironmentVariable(SNAPSHOT);
        request.snapshot_time = qEnvironmentVariable(SNAPSHOT_TIME);
        request.paths = {m_data.path()};
        request.rule = ConflictRule::Replace;
        request.destination = RestoreDestination{RestorePlace::Original, {}, true};
        RestoreThread restore(request, DEVCLOUD_PASSWORD);
        QSignalSpy restored(&restore, &RestoreThread::restored);
        restore.start();
        QVERIFY(restore.wait(120000));
        QTRY_COMPARE(restored.count(), 1);
        for (int number = 0; number < 20; ++number)
            QCOMPARE(read_bytes(m_data.filePath(QStringLiteral("doc %1.txt").arg(number))),
                     document_bytes(number));
    }

    // A client that has never run, killed in its first run again and again: every start after a kill
    // comes up signed out (and signs in) or signed in with a computer whose repository takes backups.
    void a_first_run_killed_at_any_instant_comes_up()
    {
        if (!runs_part(2))
            QSKIP("the other part runs this");
        QRandomGenerator random(seed_from("STOWVANE_KILL_SEED") + 1);
        QTemporaryDir data;
        QVERIFY(write_bytes(data.filePath(QStringLiteral("first.txt")), "the first backup"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(CHILD_FIRST_RUN, data.path());
        std::map<QString, int> kills_by_step;
        const int kills = first_run_kills();
        for (int kill = 0; kill <= kills; ++kill) {
            // Every other run from a client that has never run; the others go on from the kill before.
            if (kill % 2 == 0 && kill < kills) {
                QFile::remove(CONFIG_PATH());
                QFile::remove(user_config_path(DEVCLOUD_USER));
                QVERIFY(delete_password_from_keyring());
            }
            QProcess child;
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), {});
            QVERIFY(child.waitForStarted(10000));
            QByteArray said;
            if (kill < kills) {
                // Anywhere in the sign-in, the repository's making and the first backup.
                const int delay_ms = int(random.bounded(4000));
                QElapsedTimer waited;
                waited.start();
                while (waited.elapsed() < delay_ms && child.state() == QProcess::Running)
                    if (child.waitForReadyRead(int(delay_ms - waited.elapsed()) + 1))
                        said += child.readAll();
                // A child that has ended has no process id left to kill (0 would be this group).
                if (const qint64 pid = child.processId(); pid > 0 && child.state() == QProcess::Running)
                    ::kill(pid_t(pid), SIGKILL);
            }
            QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(120000));
            said += child.readAll();
            QString window = QStringLiteral("before the first step");
            for (const QByteArray& line : said.split('\n'))
                if (line.startsWith("step "))
                    window = QString::fromUtf8(line.mid(5));
                else if (line == "done")
                    window = QStringLiteral("finished");
            if (kill < kills) {
                ++kills_by_step[window];
            } else {
                // The start after the last kill finishes the first run.
                QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                         said.constData());
            }
            // config.ini whole; signed in means a computer and the password kept for it.
            const Result<IniDocument> parsed = parse_ini(QString::fromUtf8(read_bytes(CONFIG_PATH())));
            QVERIFY2(!QFileInfo::exists(CONFIG_PATH()) || (parsed && validate_config_document(*parsed)),
                     qPrintable(QStringLiteral("after first-run kill %1 (in %2): config.ini is damaged")
                                    .arg(kill + 1)
                                    .arg(window)));
            if (parsed && parsed->value("meta", "initialized") == std::optional<QString>("yes")) {
                QVERIFY(!parsed->value("meta", "computer_id").value_or(QString()).isEmpty());
                const Result<std::optional<QString>> kept = get_password_from_keyring();
                QVERIFY(kept && *kept == std::optional<QString>(DEVCLOUD_PASSWORD));
            }
        }
        QStringList figures;
        for (const auto& [step, count] : kills_by_step)
            figures << QStringLiteral("%1: %2").arg(step).arg(count);
        qInfo("%d kills in the first run survived, by step: %s", kills, qPrintable(figures.join(", ")));
        // The computer the last start backed up to has a sound repository.
        QVERIFY(init_config());
        const ComputerFetch fetched = get_computer(config().value("meta", "computer_id"));
        QVERIFY(fetched.computer);
        unlock_repo(*fetched.computer);
        const FinishedProcess checked = run_check(*fetched.computer, 1, 1);
        QVERIFY2(checked.succeeded(), checked.output.right(2000).constData());
    }
};

int main(int argc, char** argv)
{
    if (const quint32 seed = quint32(qEnvironmentVariableIntValue(CHILD_SEED)); seed != 0)
        return child_main(argc, argv, seed);
    if (qEnvironmentVariableIsSet(CHILD_FIRST_RUN))
        return first_run_main(argc, argv);
    QCoreApplication app(argc, argv);
    TestKills test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_kills.moc"
