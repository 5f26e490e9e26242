#include "support/awkwardnames.h"
#include "support/backupcycle.h"
#include "support/devcloudprocess.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/backupthread.h"
#include "backup/health.h"
#include "backup/verifier.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "foundation/status.h"
#include "restore/restorethread.h"
#include "setup/initializethread.h"
#include "snapshots/snapshotloading.h"

#include <QJsonArray>
#include <QtTest>

// A computer whose storage is S3 ("backup_ceph"), with the real engine against devcloud's S3
// storage: the first run makes the bucket, backups are tagged and kept by the retention policy, a
// snapshot is listed and restored byte for byte, and every storage fault ends the cycle as a failure
// in plain words, never as a backup.
class TestS3Storage : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    QTemporaryDir m_data;
    qint64 m_user_id = 0;

    Computer current_computer()
    {
        return get_computer(config().value("meta", "computer_id")).computer.value();
    }

    // One engine run on the computer's repository, exactly as the client makes it.
    FinishedProcess engine(EngineOperation operation, const QStringList& arguments)
    {
        return run_engine_wait(engine_command(current_computer(), operation, arguments,
                                              engine_settings_from_config(), engine_context()),
                               CaptureOutput | CaptureErrors);
    }

    // The snapshots, oldest first.
    QJsonArray snapshots()
    {
        QVariantList list =
            QJsonDocument::fromJson(list_snapshots(current_computer()).output).array().toVariantList();
        std::sort(list.begin(), list.end(), [](const QVariant& a, const QVariant& b) {
            return a.toMap().value("time").toString() < b.toMap().value("time").toString();
        });
        return QJsonArray::fromVariantList(list);
    }

    // The account's bucket in the S3 storage's data folder.
    QString bucket_folder() const
    {
        return m_cloud.data_folder() + QStringLiteral("/s3/stowvane-%1").arg(m_user_id);
    }

private slots:
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(setup_data_directory());
        QVERIFY(init_config());
        only_the_backup_runs();
        // A storage that is down fails the cycle after seconds, not after the minutes a backup
        // rides out by default.
        config().set("general", "backup_outage_seconds", "5");
        init_translator();
        // Alice's account keeps its backups on S3 storage, Bob's on REST storage.
        const QJsonArray accounts{QJsonObject{{"username", DEVCLOUD_USER},
                                              {"password", DEVCLOUD_PASSWORD},
                                              {"available", 5e9},
                                              {"storage", "s3"}},
                                  QJsonObject{{"username", DEVCLOUD_OTHER_USER},
                                              {"password", DEVCLOUD_OTHER_PASSWORD},
                                              {"available", 1e9}}};
        QVERIFY(m_cloud.start({{"accounts", accounts}}));
        QVERIFY(m_cloud.s3.startsWith("https://127.0.0.1:"));
        QVERIFY(delete_password_from_keyring());
        for (const QString& name : AWKWARD_NAMES)
            write_bytes(m_data.filePath("d/" + name), ("the file " + name).toUtf8());
        write_bytes(m_data.filePath("big.bin"), QByteArray(3 << 20, 'z') + "end");
    }

    void each_account_gets_its_own_kind_of_storage()
    {
        for (const auto& [user, password, type] :
             {std::tuple{DEVCLOUD_USER, DEVCLOUD_PASSWORD, "backup_ceph"},
              std::tuple{DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD, "backup"}}) {
            const std::optional<QJsonObject> reply = login(user, password);
            QVERIFY(reply);
            config().set("meta", "auth_token",
                         reply->value("user").toObject().value("access_token").toString());
            const ComputerCreation created = create_new_computer(user, password, "kind-box", "Linux");
            QVERIFY(created.computer);
            QCOMPARE(created.computer->storage.first().type, QString::fromLatin1(type));
        }
    }

    // The first run on S3 storage: the engine's init makes the account's bucket.
    void the_first_run_makes_the_bucket()
    {
        const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        QVERIFY(reply);
        config().update([&](IniDocument& d) {
            d.set("meta", "username", DEVCLOUD_USER);
            d.set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        });
        m_user_id = reply->value("user").toObject().value("id").toInteger();
        QVERIFY(!QFileInfo::exists(bucket_folder()));
        InitializeOptions options;
        options.retry = {3, 50};
        options.install_agents = [] { return Status::ok(); };
        QCOMPARE(initialize_client(DEVCLOUD_USER, DEVCLOUD_PASSWORD, options), QString());

        const Computer computer = current_computer();
        const StorageLocation& storage = computer.storage.first();
        QCOMPARE(storage.type, QStringLiteral("backup_ceph"));
        QCOMPARE(storage.upload_url, m_cloud.s3 + "/stowvane-" + QString::number(computer.user_id));
        QVERIFY(!storage.s3_key.isEmpty() && !storage.s3_secret.isEmpty());
        QVERIFY(QFileInfo(bucket_folder()).isDir());
        QVERIFY(QFileInfo(bucket_folder() + QStringLiteral("/%1-%2").arg(computer.user_id).arg(computer.id))
                    .isDir());
        QCOMPARE(list_snapshots(computer).exit_code, 0);
    }

    // Backups, their tags and the retention policy, through the backup worker.
    void backups_are_tagged_and_kept_by_the_policy()
    {
        config().set("inclusions", "paths", m_data.filePath("d"));
        QVERIFY(run_backup_cycle());
        QVERIFY(get_last_backed_up().value().startsWith("You are backed up as of "));
        QCOMPARE(current_computer().json.value("last_backed_up_num_files").toInt(), AWKWARD_NAMES.size());
        // The engine is told to trust devcloud's CA.
        const QStringList lines = general_log_lines();
        QVERIFY(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
            return line.contains(" --cacert " + m_cloud.ca + " backup --json ");
        }));

        config().set("inclusions", "paths", m_data.filePath("d") + "," + m_data.filePath("big.bin"));
        QVERIFY(run_backup_cycle());
        QJsonArray list = snapshots();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).toObject().value("tags").toArray(), QJsonArray{"initial"});
        QCOMPARE(list.at(1).toObject().value("tags").toArray(), QJsonArray{"paths_change"});

        // Eleven older snapshots of the same paths. The oldest is tagged "initial" as the first of its
        // paths; the others are one a day, but two on the second day. With the two above, the second
        // day's first is beyond the ten newest of its paths and not the last of its day: the next
        // cycle's retention removes it, and it alone.
        QStringList times = {"2020-01-01 01:00:00", "2020-01-02 01:00:00", "2020-01-02 02:00:00"};
        for (int day = 3; day <= 10; ++day)
            times.append(QStringLiteral("2020-01-%1 12:00:00").arg(day, 2, 10, QLatin1Char('0')));
        for (const QString& time : times)
            QVERIFY(engine(EngineOperation::Backup, {"backup", "--json", "--time", time, m_data.filePath("d"),
                                                     m_data.filePath("big.bin")})
                        .succeeded());
        QCOMPARE(snapshots().size(), 13);
        QVERIFY(run_backup_cycle());
        list = snapshots();
        QCOMPARE(list.size(), 13); // one new, one removed
        QStringList kept;
        for (const QJsonValue& snapshot : list)
            kept.append(snapshot.toObject().value("time").toString().left(19));
        QVERIFY(kept.contains("2020-01-01T01:00:00"));
        QVERIFY(!kept.contains("2020-01-02T01:00:00"));
        QVERIFY(kept.contains("2020-01-02T02:00:00"));
    }

    // The newest snapshot listed as the restore dialog lists it, and restored whole: every awkward
    // name comes back with its bytes.
    void a_snapshot_is_listed_and_restored_byte_for_byte()
    {
        const Computer computer = current_computer();
        const QString snapshot = snapshots().last().toObject().value("id").toString();
        const SnapshotListing listing = list_snapshot(computer, snapshot, [] { return false; });
        QVERIFY2(listing.index, qPrintable(listing.error));
        for (const QString& name : AWKWARD_NAMES)
            QVERIFY2(listing.index->find(m_data.filePath("d/" + name).toStdString()) >= 0, qPrintable(name));
        QVERIFY(listing.index->find(m_data.filePath("big.bin").toStdString()) >= 0);

        QTemporaryDir target;
        RestoreThread worker(DEVCLOUD_PASSWORD, QString::number(computer.id), snapshot, target.path(),
                             {m_data.filePath("d"), m_data.filePath("big.bin")});
        QString result;
        connect(
            &worker, &RestoreThread::restored, &worker, [&] { result = "restored"; }, Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::incomplete, &worker, [&] { result = "incomplete"; },
            Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::failed, &worker, [&] { result = "failed"; }, Qt::DirectConnection);
        worker.start();
        worker.wait();
        QCOMPARE(result, QStringLiteral("restored"));
        const QString restored = target.path() + m_data.path();
        QCOMPARE(files_under(restored), files_under(m_data.path()));
        for (const QString& file : files_under(m_data.path()))
            QVERIFY2(read_bytes(restored + file) == read_bytes(m_data.path() + file), qPrintable(file));
    }

    // The restore and storage checks read the S3 storage as they read the REST one, and a damaged
    // object is found.
    void the_stored_backup_is_verified()
    {
        const Computer computer = current_computer();
        const VerificationResult verified = Verifier(computer, {}).run({}, DueChecks{true, true});
        QVERIFY(verified.ran && verified.storage_checked);
        QCOMPARE(verified.failure, FailureKind::None);
        QVERIFY(verified.files_compared > 0);
        QVERIFY(read_health_record(config().document()).verification.verified_at);

        // Bytes changed inside a pack show only when it is read: the storage check reads it all.
        config().set("verification", "storage_check_parts", "1");
        m_cloud.hook("/_test/damage_pack", {{"id", computer.id}, {"mode", "flip"}});
        const VerificationResult damaged = Verifier(computer, {}).run({}, DueChecks{false, true});
        QCOMPARE(damaged.failure, FailureKind::BackupUnreadable);
        QVERIFY(read_verification_schedule(config().document()).repair_pending);
        // The rest of these tests are about backups, not about this damage.
        config().update([](IniDocument& d) {
            HealthRecord health = read_health_record(d);
            health.verification = {};
            write_health_record(d, health);
            write_verification_schedule(d, {});
        });
    }

    void storage_faults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<FailureKind>("kind");
        QTest::addColumn<QString>("shown");
        QTest::newRow("wrong keys") << "keys" << FailureKind::StorageRefused
                                    << "Your backup storage refused this computer's access keys.";
        QTest::newRow("bucket gone") << "bucket" << FailureKind::RepositoryNotFound
                                     << "The backup storage of this computer was not found.";
        QTest::newRow("server down") << "down" << FailureKind::NetworkUnreachable
                                     << "Your backup storage could not be reached.";
    }
    // Each fault ends the cycle as a failure with its plain words, and nothing claims a backup: the
    // last backup's text, the service's record and the snapshots stay as they were. Once the fault
    // is gone, the next cycle backs up again.
    void storage_faults()
    {
        QFETCH(QString, fault);
        QFETCH(FailureKind, kind);
        QFETCH(QString, shown);
        write_bytes(m_data.filePath("d/changed.txt"),
                    QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
        const int before = int(snapshots().size());
        const QString last_text = get_last_backed_up().value();
        const QJsonValue last_at = current_computer().json.value("last_backed_up_at");
        const QString bucket = bucket_folder();
        if (fault == "keys")
            m_cloud.hook("/_test/s3", {{"hand_out_key", "AKIAWRONGKEY00000000"}});
        else if (fault == "bucket")
            QVERIFY(QDir().rename(bucket, bucket + ".away"));
        else
            QCOMPARE(m_cloud.hook("/_test/s3", {{"running", false}}).value("running"), QJsonValue(false));

        QVERIFY(!run_backup_cycle());
        const HealthRecord health = read_health_record(config().document());
        QCOMPARE(health.failure_kind, kind);
        QVERIFY(health.last_failure && *health.last_failure > *health.last_success);
        QCOMPARE(plain_error(kind).what, shown);
        const HealthFacts facts{health.last_success, health.last_failure,          true,
                                std::nullopt,        QDateTime::currentDateTime(), {}};
        QVERIFY(health_line(health_state(facts), facts, kind).contains(shown));
        QVERIFY(get_current_status().value().startsWith("The last backup failed. Next try at "));
        QCOMPARE(get_last_backed_up().value(), last_text);

        if (fault == "keys")
            m_cloud.hook("/_test/s3", {{"hand_out_key", ""}});
        else if (fault == "bucket")
            QVERIFY(QDir().rename(bucket + ".away", bucket));
        else
            QCOMPARE(m_cloud.hook("/_test/s3", {{"running", true}}).value("running"), QJsonValue(true));
        QCOMPARE(current_computer().json.value("last_backed_up_at"), last_at);
        QCOMPARE(snapshots().size(), before);

        QVERIFY(run_backup_cycle());
        QCOMPARE(snapshots().size(), before + 1);
        QVERIFY(current_computer().json.value("last_backed_up_at") != last_at);
        QCOMPARE(read_health_record(config().document()).failure_kind, FailureKind::None);
    }
};

QTEST_GUILESS_MAIN(TestS3Storage)
#include "test_s3_storage.moc"
