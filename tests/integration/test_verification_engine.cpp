#include "support/devcloudprocess.h"
#include "support/testenv.h"

#include "backup/backupthread.h"
#include "backup/health.h"
#include "backup/notices.h"
#include "backup/verification.h"
#include "backup/verifier.h"
#include "engine/apirestic.h"
#include "engine/engineprocess.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "foundation/status.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest>

namespace {
// The verbs of the engine children of this process that run now ("backup", "dump", "check"...).
QStringList running_engine_verbs()
{
    QStringList verbs;
    const QString self = QString::number(QCoreApplication::applicationPid());
    QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        const QString folder = processes.next();
        const QByteArray stat = read_bytes(folder + "/stat");
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1] != self.toUtf8())
            continue;
        const QList<QByteArray> words = read_bytes(folder + "/cmdline").split('\0');
        if (words.isEmpty() || !words.first().endsWith("stowvane.exe"))
            continue;
        for (const char* verb : {"backup", "dump", "check", "repair", "ls", "forget", "snapshots"})
            if (words.contains(verb))
                verbs << QString::fromLatin1(verb);
    }
    return verbs;
}

VerificationRecord verification_record()
{
    return read_health_record(config().document()).verification;
}

VerificationSchedule schedule()
{
    return read_verification_schedule(config().document());
}

// Every file below `folder`, with its bytes, by its path below it.
QMap<QString, QByteArray> files_below(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path.mid(folder.size()), read_bytes(path));
    }
    return files;
}
} // namespace

// The restore and storage checks with the real engine against devcloud, through the backup worker:
// a healthy backup verifies, a damaged one is found, said, repaired and verified again.
class TestVerificationEngine : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    QTemporaryDir m_data;
    Computer m_computer;
    QStringList m_overlaps;

    // One cycle of a worker told to back up now, ended once its verification has said how it went
    // (or, when none was due, once the backup completed).
    bool cycle(bool verification_expected = true)
    {
        const qsizetype lines_before = general_log_lines().size();
        const auto verified = [&] {
            const QStringList lines = general_log_lines().mid(lines_before);
            return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
                return line.contains("Verification passed") || line.contains("Verification failed") ||
                       line.contains("found nothing either way");
            });
        };
        int complete = 0;
        BackupThread worker(true);
        worker.set_sleep_ms(600000);
        QObject receiver;
        QObject::connect(&worker, &BackupThread::backup_complete, &receiver, [&] { ++complete; });
        // The worker's engine runs, sampled: a check never runs beside a backup.
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, &receiver, [&] {
            const QStringList verbs = running_engine_verbs();
            if (verbs.contains("backup") &&
                (verbs.contains("dump") || verbs.contains("check") || verbs.contains("repair")))
                m_overlaps << verbs.join(' ');
        });
        sampler.start(20);
        worker.start();
        const bool ended = QTest::qWaitFor(
            [&] {
                return worker.failures_in_a_row() > 0 ||
                       (complete > 0 && (!verification_expected || verified()) &&
                        get_current_status().value_or(QString()) == "Idle");
            },
            150000);
        worker.request_end();
        worker.wait();
        return ended && worker.failures_in_a_row() == 0;
    }

    // The newest snapshot restored whole into a new folder: its copy of the data folder.
    QMap<QString, QByteArray> restore_newest()
    {
        const QJsonArray listing = QJsonDocument::fromJson(list_snapshots(m_computer).output).array();
        const QString newest = listing.last().toObject().value("id").toString();
        QTemporaryDir target;
        const EngineSettings settings = engine_settings_from_config();
        const FinishedProcess restored =
            run_engine_wait(engine_command(m_computer, EngineOperation::Restore,
                                           restore_arguments(newest, target.path(), {}, settings), settings,
                                           engine_context()),
                            CaptureOutput | CaptureErrors);
        [&] { QVERIFY2(restored.succeeded(), restored.errors.constData()); }();
        return files_below(target.path() + m_data.path());
    }

private slots:
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        config().update([](IniDocument& d) {
            d.set("verification", "restore_check_days", "1");
            d.set("verification", "storage_check_days", "7");
            d.set("verification", "storage_check_parts", "2");
        });
        const std::optional<Computer> computer = sign_in_with_computer("verify-box");
        QVERIFY(computer);
        m_computer = *computer;
        QRandomGenerator random(36);
        for (int i = 0; i < 6; ++i) {
            QByteArray bytes(300 * 1024, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
            QVERIFY(write_bytes(m_data.filePath(QStringLiteral("docs/part %1.bin").arg(i)), bytes));
        }
        QVERIFY(write_bytes(m_data.filePath("docs/notes.txt"), "notes\n"));
        config().set("inclusions", "paths", m_data.path());
        config().set("general", "backup_schedule", "Automatic");
    }

    // After the first backup both checks are due: the files come back byte for byte, the first part
    // of the stored data reads, and the health line says so.
    void a_healthy_backup_verifies()
    {
        QVERIFY(cycle());
        const VerificationRecord record = verification_record();
        QVERIFY(record.verified_at);
        QCOMPARE(record.failure, FailureKind::None);
        QCOMPARE(record.files_compared, 7);
        QCOMPARE(schedule().next_part, 2);
        QVERIFY(schedule().last_restore_check && schedule().last_storage_check);
        const HealthRecord health = read_health_record(config().document());
        const HealthFacts facts{health.last_success,          health.last_failure, true, {},
                                QDateTime::currentDateTime(), health.verification};
        QCOMPARE(health_state(facts), HealthState::Healthy);
        QVERIFY2(health_line(health_state(facts), facts, health.failure_kind)
                     .endsWith("Verified: just now (7 files restored and compared)."),
                 qPrintable(health_line(health_state(facts), facts, health.failure_kind)));
        // Neither is due again an hour later: the next cycle is a backup alone.
        QVERIFY(!verification_due_now().any());
        QVERIFY(cycle(false));
        QCOMPARE(schedule().next_part, 2);
        QVERIFY2(m_overlaps.isEmpty(), qPrintable(m_overlaps.join(", ")));
    }

    // The part to read next is kept in the configuration file, so a restart goes on with it.
    void the_rotation_survives_a_restart()
    {
        QVERIFY(init_config()); // as a new start reads it
        QCOMPARE(schedule().next_part, 2);
        const VerificationResult result = Verifier(m_computer, {}).run({}, DueChecks{false, true});
        QVERIFY(result.ran && result.storage_checked);
        QVERIFY(general_log_lines().join('\n').contains("Storage check of part 2 of 2."));
        QCOMPARE(schedule().next_part, 1);
    }

    // "Backup Now" while the checks run replaces the worker: the checks end at once, nothing is
    // recorded of them, and the new worker's backup runs after them, never beside them.
    void backup_now_ends_the_checks()
    {
        config().set("verification", "last_restore_check", "");
        int complete = 0;
        QObject receiver;
        auto first = std::make_unique<BackupThread>(true);
        first->set_sleep_ms(600000);
        first->start();
        QVERIFY(QTest::qWaitFor(
            [] { return get_current_status().value_or(QString()) == "Verifying your backup"; }, 120000));
        first->request_end();
        BackupThread second(true);
        second.set_sleep_ms(600000);
        QObject::connect(&second, &BackupThread::backup_complete, &receiver, [&] { ++complete; });
        second.start();
        QVERIFY(first->wait(20000));
        first.reset();
        QVERIFY(!schedule().last_restore_check); // the stopped check proved nothing
        QVERIFY(QTest::qWaitFor([&] { return complete > 0 || second.failures_in_a_row() > 0; }, 120000));
        QCOMPARE(second.failures_in_a_row(), 0);
        second.request_end();
        QVERIFY(second.wait(60000));
        QVERIFY2(m_overlaps.isEmpty(), qPrintable(m_overlaps.join(", ")));
    }

    // A pack removed from the storage: the checks find it and say it once, the index is made again
    // and the next backup reads every file, after which the data is whole again and proven so.
    void a_lost_pack_is_found_repaired_and_verified_again()
    {
        const QJsonObject damaged =
            m_cloud.hook("/_test/damage_pack", {{"id", m_computer.id}, {"mode", "delete"}});
        QVERIFY(damaged.contains("pack"));
        const VerificationResult found = Verifier(m_computer, {}).run({}, DueChecks{false, true});
        QCOMPARE(found.failure, FailureKind::BackupUnreadable);
        HealthRecord health = read_health_record(config().document());
        QCOMPARE(health.verification.failure, FailureKind::BackupUnreadable);
        QVERIFY(health.verification.damaged_before);
        QCOMPARE(health_state({health.last_success,
                               health.last_failure,
                               true,
                               {},
                               QDateTime::currentDateTime(),
                               health.verification}),
                 HealthState::Damaged);
        NoticePlan plan = plan_notices(health, {}, {}, QDateTime::currentDateTime());
        QCOMPARE(std::count_if(plan.notices.begin(), plan.notices.end(),
                               [](const Notice& n) { return n.kind == NoticeKind::VerificationFailure; }),
                 1);
        QVERIFY(schedule().repair_pending && schedule().full_read_pending);
        QVERIFY(
            general_log_lines().join('\n').contains("Repair done: the next backup reads every file again."));

        // The next backup re-reads everything and the checks run right after it.
        QVERIFY(cycle());
        QVERIFY(general_log_lines().join('\n').contains("This backup reads every file again"));
        health = read_health_record(config().document());
        QCOMPARE(health.verification.failure, FailureKind::None);
        QVERIFY(health.verification.verified_at);
        // The data was still on the disk: the storage check finds every snapshot whole again.
        QVERIFY(!health.verification.damaged_before);
        QVERIFY(!schedule().repair_pending && !schedule().full_read_pending);
        QCOMPARE(
            plan_notices(health, plan.memory, {}, QDateTime::currentDateTime()).memory.verification_kinds,
            QStringList());
        QCOMPARE(restore_newest(), files_below(m_data.path()));
        QVERIFY2(m_overlaps.isEmpty(), qPrintable(m_overlaps.join(", ")));
    }

    // Bytes changed inside a stored pack: the files read back do not decrypt. The read names the pack,
    // the repair salvages what can be read of it and makes the index again, and the next backup
    // stores the rest again from the disk: every snapshot is whole, and the health green.
    void a_pack_with_flipped_bytes_heals()
    {
        m_cloud.hook("/_test/damage_pack", {{"id", m_computer.id}, {"mode", "flip"}});
        const VerificationResult found = Verifier(m_computer, {}).run({}, DueChecks{true, false});
        QCOMPARE(found.failure, FailureKind::BackupUnreadable);
        QVERIFY(schedule().repair_pending);
        QVERIFY(general_log_lines().join('\n').contains("damaged packs are salvaged and removed"));
        // No copy of the pack stays behind in the client's working folder.
        QCOMPARE(files_under(TMP_PATH()).filter("pack-"), QStringList());
        QVERIFY(cycle());
        const VerificationRecord record = verification_record();
        QCOMPARE(record.failure, FailureKind::None);
        QVERIFY(record.lost_files.isEmpty());
        QVERIFY(!schedule().repair_pending);
        QCOMPARE(restore_newest(), files_below(m_data.path()));
        const FinishedProcess full = run_check(m_computer, 1, 1);
        QCOMPARE(parse_check_output(full.exit_code, full.output, full.errors).outcome, CheckReport::NoErrors);
        QVERIFY2(m_overlaps.isEmpty(), qPrintable(m_overlaps.join(", ")));
    }

    // The same damage, but the files are no longer on this computer: the salvage cannot save their
    // data and no backup can store it again, so the health stays red and names the files.
    void a_pack_whose_data_is_gone_stays_red_and_names_its_files()
    {
        config().set("verification", "storage_check_parts", "1");
        QDir moved(m_data.filePath("docs"));
        QStringList gone;
        for (const QString& name : moved.entryList({"*.bin"}, QDir::Files)) {
            gone.append(name);
            QVERIFY(moved.remove(name));
        }
        QVERIFY(!gone.isEmpty());
        m_cloud.hook("/_test/damage_pack", {{"id", m_computer.id}, {"mode", "flip"}});
        const VerificationResult found = Verifier(m_computer, {}).run({}, DueChecks{false, true});
        QCOMPARE(found.failure, FailureKind::BackupUnreadable);
        QVERIFY(!verification_record().lost_files.isEmpty());
        QVERIFY(cycle());
        const HealthRecord health = read_health_record(config().document());
        QCOMPARE(health.verification.failure, FailureKind::DamageNotRepaired);
        const HealthFacts facts{health.last_success,          health.last_failure, true, {},
                                QDateTime::currentDateTime(), health.verification};
        QCOMPARE(health_state(facts), HealthState::Damaged);
        const QString line = health_line(health_state(facts), facts, health.failure_kind);
        QVERIFY2(line.contains("These files cannot come back from your stored backup: "), qPrintable(line));
        QVERIFY2(
            std::any_of(gone.begin(), gone.end(), [&](const QString& name) { return line.contains(name); }),
            qPrintable(line));
        // A later check of the stored data says the same: nothing but a backup that stores the files
        // again mends it.
        const VerificationResult again = Verifier(m_computer, {}).run({}, DueChecks{false, true});
        QCOMPARE(again.failure, FailureKind::DamageNotRepaired);
        QCOMPARE(verification_record().failure, FailureKind::DamageNotRepaired);
    }
};

QTEST_GUILESS_MAIN(TestVerificationEngine)
#include "test_verification_engine.moc"
