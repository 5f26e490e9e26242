#include "support/awkwardnames.h"
#include "support/devcloudprocess.h"
#include "support/testenv.h"

#include "engine/apirestic.h"
#include "engine/operations.h"
#include "restore/restorethread.h"
#include "snapshots/backgroundindex.h"
#include "snapshots/history.h"
#include "snapshots/indexcache.h"
#include "snapshots/snapshotlist.h"

#include <QJsonArray>
#include <QtTest>

// The file history with the real engine against devcloud: three backups of a changing folder, one
// forgotten by a retention policy, and a fresh client that fills the history in; at each step the
// versions, the counts and the deleted files are exactly what happened, and the first version
// restores to its first bytes.
class TestFileHistoryEngine : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    QTemporaryDir m_data;
    Computer m_computer;
    QStringList m_snapshots; // oldest first

    QString computer_id() const { return QString::number(m_computer.id); }
    QString sheet() const { return m_data.path() + "/docs/sheet.xlsx"; }

    FinishedProcess engine(EngineOperation operation, const QStringList& arguments)
    {
        return run_engine_wait(
            engine_command(m_computer, operation, arguments, engine_settings_from_config(), engine_context()),
            CaptureOutput | CaptureErrors);
    }

    // The engine's list, kept as the backup worker keeps it after each backup.
    QJsonArray keep_listing()
    {
        const QJsonArray listing = QJsonDocument::fromJson(list_snapshots(m_computer).output).array();
        if (!save_snapshot_list(computer_id(), listing))
            qWarning("the snapshot list was not kept");
        return listing;
    }

    // A backup at `time`, kept in the list, and its index and changes made as after a backup.
    QString backup(const QString& time)
    {
        const FinishedProcess finished =
            engine(EngineOperation::Backup, {"backup", "--json", "--time", time, m_data.path()});
        if (!finished.succeeded())
            qWarning() << finished.describe() << finished.errors;
        for (const QJsonValue& snapshot : keep_listing()) {
            const QString id = snapshot.toObject().value("id").toString();
            if (!m_snapshots.contains(id))
                m_snapshots.append(id);
        }
        index(m_snapshots.last());
        return m_snapshots.last();
    }

    void index(const QString& snapshot_id)
    {
        BackgroundIndexer indexer;
        indexer.start(m_computer, snapshot_id);
        indexer.wait();
    }

    FileHistory history() { return FileHistory::load(computer_id(), kept_snapshot_moments(computer_id())); }

    // "size@id,id" per version of the sheet, newest first, ids as their place in m_snapshots.
    QStringList sheet_versions()
    {
        const Result<std::vector<FileVersion>> versions = history().versions(sheet().toUtf8());
        if (!versions)
            return {versions.error()};
        QStringList lines;
        for (const FileVersion& version : *versions) {
            QStringList at;
            for (const SnapshotMoment& snapshot : version.snapshots)
                at.append(QString::number(m_snapshots.indexOf(snapshot.id) + 1));
            lines.append(QStringLiteral("%1@%2").arg(version.node.size).arg(at.join(',')));
        }
        return lines;
    }

    // "path last" for each deleted path, relative to the data folder, `last` the backup's place.
    QStringList deleted()
    {
        const Result<std::vector<DeletedPath>> found = history().deleted();
        if (!found)
            return {found.error()};
        QStringList lines;
        for (const DeletedPath& path : *found)
            lines.append(QString::fromUtf8(path.path).mid(m_data.path().size()) + " " +
                         QString::number(m_snapshots.indexOf(path.last_held.id) + 1));
        lines.sort();
        return lines;
    }

    void write_version(const QByteArray& content, int day)
    {
        QVERIFY(write_bytes(sheet(), content));
        QFile file(sheet());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime(QDate(2026, 12, day), QTime(8, 0), Qt::UTC),
                                 QFileDevice::FileModificationTime));
    }

private slots:
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        const std::optional<Computer> computer = sign_in_with_computer("history-box");
        QVERIFY(computer);
        m_computer = *computer;
        QCOMPARE(init_repo(m_computer).exit_code, 0);
        config().set("general", "history_backfill_per_day", "0");
    }

    void each_backup_adds_its_changes()
    {
        write_version("first version", 1);
        QVERIFY(write_bytes(m_data.filePath("docs/other.txt"), "other"));
        QVERIFY(write_bytes(m_data.filePath("old/a.txt"), "a"));
        QVERIFY(write_bytes(m_data.filePath("old/b.txt"), "bb"));
        for (const QString& name : AWKWARD_NAMES)
            QVERIFY(write_bytes(m_data.filePath("awkward/" + name), name.toUtf8()));
        backup("2026-12-10 09:00:00");
        QCOMPARE(sheet_versions(), QStringList{"13@1"});
        QVERIFY(history().counts(m_snapshots[0])->added_files >= 4 + uint64_t(AWKWARD_NAMES.size()));
        // Names of every kind come back from the history as the engine listed them.
        for (const QString& name : AWKWARD_NAMES) {
            const Result<std::vector<FileVersion>> versions =
                history().versions((m_data.path() + "/awkward/" + name).toUtf8());
            QVERIFY(versions);
            QCOMPARE(int(versions->size()), 1);
            QCOMPARE(versions->front().node.size, uint64_t(name.toUtf8().size()));
        }

        write_version("second version, longer", 2);
        backup("2026-12-11 10:10:00");
        QCOMPARE(sheet_versions(), (QStringList{"22@2", "13@1"}));
        QCOMPARE(*history().counts(m_snapshots[1]), (ChangeCounts{0, 0, 1, 0, 0}));
        QVERIFY(deleted().isEmpty());

        write_version("third", 3);
        QVERIFY(QFile::remove(m_data.filePath("docs/other.txt")));
        QVERIFY(QDir(m_data.filePath("old")).removeRecursively());
        backup("2026-12-11 10:50:00");
        QCOMPARE(sheet_versions(), (QStringList{"5@3", "22@2", "13@1"}));
        QCOMPARE(*history().counts(m_snapshots[2]), (ChangeCounts{0, 0, 1, 3, 1}));
        QCOMPARE(deleted(), (QStringList{"/docs/other.txt 2", "/old 2", "/old/a.txt 2", "/old/b.txt 2"}));
        // A backup that changed nothing is folded into the version before it.
        backup("2026-12-11 10:55:00");
        QCOMPARE(sheet_versions(), (QStringList{"5@4,3", "22@2", "13@1"}));
        QCOMPARE(*history().counts(m_snapshots[3]), ChangeCounts{});
    }

    // The policy keeps the last backup of each hour: the two before the newest in one hour go.
    void a_forgotten_backup_is_folded_into_the_next()
    {
        const FinishedProcess forgotten =
            engine(EngineOperation::Forget, forget_arguments(RetentionPolicy{"1", "7d", "50y", {}, {}, {}}));
        QVERIFY2(forgotten.succeeded(), qPrintable(forgotten.errors));
        keep_listing();
        QCOMPARE(history().known().size(), size_t(2));
        QVERIFY(!QFile::exists(change_list_path(computer_id(), m_snapshots[1])));
        QCOMPARE(sheet_versions(), (QStringList{"5@4", "13@1"}));
        QCOMPARE(*history().counts(m_snapshots[3]), (ChangeCounts{0, 0, 1, 3, 1}));
        QCOMPARE(deleted(), (QStringList{"/docs/other.txt 1", "/old 1", "/old/a.txt 1", "/old/b.txt 1"}));
    }

    // A client with nothing of the history: the newest backup first, then the older ones, at most
    // the day's allowance.
    void a_fresh_client_fills_the_history_in()
    {
        QVERIFY(QDir(HISTORY_FOLDER_PATH()).removeRecursively());
        QVERIFY(QDir(INDEX_FOLDER_PATH()).removeRecursively());
        keep_listing();
        index(m_snapshots[3]);
        QCOMPARE(history().known_back_to()->id, m_snapshots[3]);
        QCOMPARE(sheet_versions(), QStringList{"5@4"});

        config().set("general", "history_backfill_per_day", "5");
        index(m_snapshots[3]);
        QVERIFY(!history().known_back_to());
        QVERIFY(history().gaps().empty());
        QCOMPARE(sheet_versions(), (QStringList{"5@4", "13@1"}));
        QCOMPARE(*history().counts(m_snapshots[3]), (ChangeCounts{0, 0, 1, 3, 1}));
        QCOMPARE(deleted(), (QStringList{"/docs/other.txt 1", "/old 1", "/old/a.txt 1", "/old/b.txt 1"}));
    }

    // The oldest version, picked from the history, restores with its own bytes.
    void the_first_version_restores()
    {
        const Result<std::vector<FileVersion>> versions = history().versions(sheet().toUtf8());
        QVERIFY(versions);
        const QString first = versions->back().snapshots.front().id;
        QTemporaryDir target;
        RestoreThread worker(DEVCLOUD_PASSWORD, computer_id(), first, target.path(), {sheet()});
        bool restored = false;
        connect(
            &worker, &RestoreThread::restored, this, [&] { restored = true; }, Qt::DirectConnection);
        worker.start();
        worker.wait();
        QVERIFY(restored);
        QCOMPARE(read_bytes(target.path() + sheet()), QByteArray("first version"));
    }
};

QTEST_GUILESS_MAIN(TestFileHistoryEngine)
#include "test_file_history_engine.moc"
