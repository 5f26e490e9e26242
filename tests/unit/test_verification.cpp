/*
 * Checks the code that decides whether a stored backup can still be trusted, using fixed inputs in
 * place of an engine, a repository or a clock. Recorded error texts go through the parsers, small
 * made-up snapshot listings through the choice and planning of files to restore, and a hand-built
 * tar archive through the stream reader. Later tests follow the results onwards: which checks are
 * due, how the rotation and the health record survive being stored, what the status line says and
 * which notices go out. The cases share constants and no changing state, so they can run alone or
 * in any order.
 */
#include "backup/health.h"
#include "backup/notices.h"
#include "backup/tarstream.h"
#include "backup/verification.h"
#include "support/listingtree.h"

#include <QLocale>
#include <QRandomGenerator>
#include <QTimeZone>
#include <QtTest>

#include <map>

namespace {
// Passed in wherever the tested code needs the present time, so ages and due dates come out the
// same on whatever day the tests run.
const QDateTime NOW(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

// Takes fractions of an hour and cuts the result to whole seconds: 0.01 is 36 seconds before NOW,
// 50 is two days and two hours.
QDateTime hours_ago(double hours)
{
    return NOW.addSecs(qint64(-hours * 3600));
}

// What restic 0.14 printed, standard output then error output, in runs against a small repository:
// healthy, a pack with flipped bytes, a pack deleted, the same after the index was made again (the
// snapshots then refer to blobs that are gone), and storage out of reach.
const QByteArray CHECK_PREAMBLE = "using temporary cache in /tmp/cache/restic-check-cache-3382163665\n"
                                  "create exclusive lock for repository\n"
                                  "load indexes\n"
                                  "check all packs\n"
                                  "check snapshots, trees and blobs\n"
                                  "[0:00] 100.00%  2 / 2 snapshots\n"
                                  "\n";
// Built from CHECK_PREAMBLE when the program starts. Constants in one source file are set up from
// top to bottom, so the preamble has to stay above the texts that use it.
const QByteArray HEALTHY_OUT = CHECK_PREAMBLE +
                               "read group #1 of 1 data packs (out of total 2 packs in 12 groups)\n"
                               "[0:00] 100.00%  1 / 1 packs\n"
                               "\n"
                               "no errors were found\n";
// Lacks the closing "no errors were found", so it serves both beside the error texts and, with
// exit code 0, as a run that gave no verdict.
const QByteArray READ_OUT = CHECK_PREAMBLE +
                            "read group #1 of 2 data packs (out of total 2 packs in 1 groups)\n"
                            "[0:00] 100.00%  2 / 2 packs\n"
                            "\n";
// Holds two 64-digit ids, but only the one after "want" names the pack in the repository. The one
// after "got" is the hash of the flipped bytes and must not be reported as a pack.
const QByteArray FLIPPED_ERR =
    "Pack ID does not match, want 848c816db6bd3876584f5472c93a024738c9c442370d0dc9dc6fecbf01ceaaa6, got "
    "93f94b9d14ec10d856431abfb5e84a046e1f7acfb33a9cdbc3dd5e8f478fc93b\n"
    "Fatal: repository contains errors\n";
// Names one pack in several lines, once shortened and otherwise in full. The expected report has
// it a single time, with the full id.
const QByteArray DELETED_ERR =
    "pack 848c816db6bd3876584f5472c93a024738c9c442370d0dc9dc6fecbf01ceaaa6: does not exist\n"
    "Load(<data/848c816db6>, 9000745, 0) returned error, retrying after 552.330144ms: open "
    "repo/data/84/848c816db6bd3876584f5472c93a024738c9c442370d0dc9dc6fecbf01ceaaa6: no such file or "
    "directory\n"
    "pack 848c816db6bd3876584f5472c93a024738c9c442370d0dc9dc6fecbf01ceaaa6 failed to download: StreamPack: "
    "open "
    "repo/data/84/848c816db6bd3876584f5472c93a024738c9c442370d0dc9dc6fecbf01ceaaa6: no such file or "
    "directory\n"
    "Fatal: repository contains errors\n";
// The result expected from this is the short tree id of the first line. The long ids that follow
// belong to a tree and to blobs, so none of them may end up in the list of damaged packs.
const QByteArray INCOMPLETE_ERR =
    "error for tree 699950cd:\n"
    "  tree 699950cd8af4477a2102efddde308362c24b7a517e4f347d13d5a5a919126331: file \"f1\" blob "
    "793b239d936d6ee23d746ca43e9c9ef6871c8437839a193af08a124d0de6c8a9 not found in index\n"
    "  tree 699950cd8af4477a2102efddde308362c24b7a517e4f347d13d5a5a919126331: file \"small.txt\" blob "
    "98ea6e4f216f2fb4b69fff9b3a44842c38686ca685f3f55dc48c5d3fb1107be4 not found in index\n"
    "Fatal: repository contains errors\n";
// Has a "Fatal:" line just as the damage texts do, so that word together with exit code 1 must not
// be enough to call a backup damaged.
const QByteArray UNREACHABLE_ERR =
    "Fatal: unable to open config file: client.Head: Head \"http://127.0.0.1:1/x/config\": dial tcp "
    "127.0.0.1:1: connect: connection refused\n"
    "Is there a repository at the following location?\n"
    "rest:http://127.0.0.1:1/x/\n";
const QByteArray LOCKED_ERR = "unable to create lock in backend: repository is already locked exclusively by "
                              "PID 4242 on vm by root (UID 0, GID 0)\n"
                              "lock was created at 2026-12-17 11:59:58 (2.1s ago)\n"
                              "storage ID 6f1a2b3c\n"
                              "the `unlock` command can be used to remove stale locks\n";
// One tar header block: ustar, with the name split into prefix and name when `prefix` is given.
QByteArray tar_header(const QByteArray& name, qint64 size, char type, const QByteArray& prefix = {})
{
    // The block has to stay exactly 512 bytes. Each replace below puts in as many bytes as it
    // takes out, which holds as long as the name has at most 100 bytes and the prefix at most 155;
    // longer ones would run into the next field or past the end.
    QByteArray block(512, '\0');
    block.replace(0, name.size(), name);
    // Writes one digit less than the field is long, so the last byte keeps the NUL of the fill. A
    // size of 1300 in the 12-byte field becomes 00000002424 and a NUL.
    const auto octal = [&](int offset, int length, qint64 value) {
        const QByteArray text = QByteArray::number(value, 8).rightJustified(length - 1, '0');
        block.replace(offset, text.size(), text);
    };
    octal(100, 8, 0644);
    octal(124, 12, size);
    octal(136, 12, 1700000000);
    block[156] = type;
    // The length is given because the magic includes its closing NUL, which a plain string literal
    // would lose.
    block.replace(257, 6, QByteArray("ustar\0", 6));
    block.replace(263, 2, "00");
    block.replace(345, prefix.size(), prefix);
    // The checksum is taken over the header with its own field full of spaces, so this must come
    // after the other fields are written and before the sum.
    block.replace(148, 8, "        ");
    // Bytes are added as unsigned values. Where char is signed, a byte from 0x80 up would
    // otherwise lower the sum.
    unsigned sum = 0;
    for (const char c : block)
        sum += static_cast<unsigned char>(c);
    // Six octal digits, a NUL and a space fill the eight bytes. Even 512 bytes of 255 add up to
    // 130560, octal 377000, so six digits are enough.
    const QByteArray checksum = QByteArray::number(sum, 8).rightJustified(6, '0') + '\0' + ' ';
    block.replace(148, 8, checksum);
    return block;
}

QByteArray tar_entry(const QByteArray& name, const QByteArray& data, char type = '0',
                     const QByteArray& prefix = {})
{
    // Data is padded to whole 512-byte blocks: 5 bytes get 507 zeros and 1300 get 236. The outer
    // remainder turns 512 into 0, so an empty entry or one that fits exactly gets no extra block.
    return tar_header(name, data.size(), type, prefix) + data +
           QByteArray((512 - data.size() % 512) % 512, '\0');
}

// A PAX record starts with its own length in decimal, and that number counts its own digits too.
QByteArray pax_record(const QByteArray& key, const QByteArray& value)
{
    const QByteArray body = " " + key + "=" + value + "\n";
    // Starts from a one-digit guess and counts up until the number agrees with itself. For the
    // 164-byte path used below the body has 171 bytes, so the count goes from 172 to 174, which is
    // 171 plus three digits.
    qsizetype length = body.size() + 1;
    while (QByteArray::number(length).size() + body.size() != length)
        ++length;
    return QByteArray::number(length) + body;
}

// The full id of the pack that both FLIPPED_ERR and DELETED_ERR complain about; the expected lists
// are compared with it.
const QString PACK = QStringLiteral("848c816db6bd3876584f5472c93a024738c9c442370d0dc9dc6fecbf01ceaaa6");
} // namespace

// Qt Test calls the private slots one by one. A slot whose name ends in _data is not a test: it
// fills the table for the slot of the same name, which then runs once for each row.
class TestVerification : public QObject
{
    Q_OBJECT
private slots:
    // The values of a row are matched to the columns by position, and the types must be the very
    // ones that check_output fetches, or Qt Test stops the run. The outcome therefore travels as
    // an int on both sides.
    void check_output_data()
    {
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("errors");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QStringList>("packs");
        QTest::addColumn<QStringList>("trees");
        QTest::newRow("healthy") << 0 << HEALTHY_OUT << QByteArray() << int(CheckReport::NoErrors)
                                 << QStringList() << QStringList();
        QTest::newRow("flipped bytes") << 1 << READ_OUT << FLIPPED_ERR << int(CheckReport::Damaged)
                                       << QStringList{PACK} << QStringList();
        QTest::newRow("pack deleted") << 1 << READ_OUT << DELETED_ERR << int(CheckReport::Damaged)
                                      << QStringList{PACK} << QStringList();
        // Missing blobs are reported as Incomplete and by tree, not as Damaged with a pack: the
        // snapshots refer to data the index no longer knows, and the text names no pack.
        QTest::newRow("blobs gone after the index was made again")
            << 1 << READ_OUT << INCOMPLETE_ERR << int(CheckReport::Incomplete) << QStringList()
            << QStringList{"699950cd"};
        QTest::newRow("storage out of reach")
            << 1 << QByteArray("using temporary cache in /tmp/x\n") << UNREACHABLE_ERR
            << int(CheckReport::Inconclusive) << QStringList() << QStringList();
        // A lock held by another run says nothing about the stored data, so the check has to stay
        // open instead of counting as a failure of the backup.
        QTest::newRow("locked by another run")
            << 1 << QByteArray() << LOCKED_ERR << int(CheckReport::Inconclusive) << QStringList()
            << QStringList();
        // "no errors" with a failing exit is not trusted, nor a clean exit without the words.
        QTest::newRow("killed after the words")
            << -1 << HEALTHY_OUT << QByteArray() << int(CheckReport::Inconclusive) << QStringList()
            << QStringList();
        QTest::newRow("ended without a verdict")
            << 0 << READ_OUT << QByteArray() << int(CheckReport::Inconclusive) << QStringList()
            << QStringList();
        // The two texts are joined, so the same id turns up under two kinds of message and has to
        // be listed once.
        QTest::newRow("one pack named twice")
            << 1 << READ_OUT << FLIPPED_ERR + DELETED_ERR << int(CheckReport::Damaged) << QStringList{PACK}
            << QStringList();
    }
    void check_output()
    {
        QFETCH(int, exit_code);
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, errors);
        QFETCH(int, outcome);
        QFETCH(QStringList, packs);
        QFETCH(QStringList, trees);
        const CheckReport report = parse_check_output(exit_code, output, errors);
        QCOMPARE(int(report.outcome), outcome);
        QCOMPARE(report.damaged_packs, packs);
        QCOMPARE(report.incomplete_trees, trees);
    }

    // The first two rows are errors about the stored bytes themselves. The others end the read for
    // a reason that proves nothing about them, and must not raise a damage alarm.
    void read_failures_data()
    {
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QByteArray>("errors");
        QTest::addColumn<bool>("damaged");
        QTest::newRow("a blob that does not decrypt")
            << 1
            << QByteArray(
                   "cannot dump file: decrypting blob "
                   "9d982d9f4919934b59e4014bac7a5ac5777d01f2ac81956082abe9cba562971d failed: ciphertext "
                   "verification failed\n")
            << true;
        // Here the line about a retry is all there is, so the 404 for a data file has to be
        // enough.
        QTest::newRow("a pack the storage no longer has")
            << 1
            << QByteArray("Load(<data/848c816db6>, 9000745, 0) returned error, retrying after 1.3s: "
                          "unexpected HTTP response (404): 404 Not Found\n")
            << true;
        QTest::newRow("storage out of reach") << 1 << UNREACHABLE_ERR << false;
        QTest::newRow("stopped") << -1 << QByteArray() << false;
        // Begins with the same "cannot dump file" as the first row but is no damage, so the start
        // of the message cannot decide the matter.
        QTest::newRow("a path the snapshot lacks")
            << 1 << QByteArray("cannot dump file: path \"/tmp\" not found in snapshot\n") << false;
    }
    // Only tells Damaged from anything else; which other value comes back is left open.
    void read_failures()
    {
        QFETCH(int, exit_code);
        QFETCH(QByteArray, errors);
        QFETCH(bool, damaged);
        QCOMPARE(classify_read_failure(exit_code, errors) == ReadBack::Damaged, damaged);
    }

    // Files only, each within the budget alone; recently changed files come first more often; the
    // byte and file budgets hold for what is taken.
    void drill_choice()
    {
        const int64_t now = NOW.toSecsSinceEpoch();
        const QString recent = NOW.addSecs(-3600).toString(Qt::ISODate);
        const QString old = NOW.addDays(-90).toString(Qt::ISODate);
        // The two folders must not be offered, and the 900,000,000-byte file is beyond the budget
        // of 50,000,000 by itself. That leaves the 50 small .txt files to draw from.
        QStringList entries{"/home/", "/home/ann/", "/home/ann/big.iso|900000000|" + old};
        for (int i = 0; i < 40; ++i)
            entries << QStringLiteral("/home/ann/old%1.txt|1000|%2").arg(i).arg(old);
        for (int i = 0; i < 10; ++i)
            entries << QStringLiteral("/home/ann/new%1.txt|1000|%2").arg(i).arg(recent);
        const SharedSnapshotIndex index = tree(entries);

        // Of the 200 draws about 133 should begin with a recent file. If age did not count, 10
        // files in 50 would give about 40 and miss the lower bound, while always putting recent
        // files first would give 200 and miss the upper one.
        int recent_first = 0;
        // Fixed seeds make the draws repeatable, so the count either always lies within the bounds
        // or never does.
        for (quint32 seed = 1; seed <= 200; ++seed) {
            QRandomGenerator random(seed);
            // A budget of 5 files is expected to give 20 candidates, which leaves spares for when
            // plan_reads passes some over.
            const std::vector<DrillFile> candidates = drill_candidates(*index, 5, 50'000'000, now, random);
            QCOMPARE(candidates.size(), size_t(20));
            for (const DrillFile& file : candidates) {
                QVERIFY2(file.path.endsWith(".txt"), qPrintable(file.path));
                QCOMPARE(file.size, uint64_t(1000));
            }
            if (candidates.front().path.contains("/new"))
                ++recent_first;
        }
        // 10 recent files weigh 80 against 40 old ones' 40: two in three draws start with a recent one.
        QVERIFY2(recent_first > 100 && recent_first < 170, qPrintable(QString::number(recent_first)));

        // A snapshot that holds nothing but a folder gives an empty list.
        QRandomGenerator random(7);
        QVERIFY(drill_candidates(*tree({"/a/"}), 5, 1000, now, random).empty());
    }

    // A folder that fits in what is left of the budget is read in one engine run, with its other
    // files compared too; anything else is read file by file; the budgets and `accept` hold.
    void reads_data()
    {
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<int>("files");
        QTest::addColumn<qint64>("max_bytes");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QStringList>("reads"); // "path:compared files" per engine run, "/" for a folder
        // The candidate /a/1 brings in its whole folder, 5000 bytes. The five files use up the
        // file count, so /b/1 and /c are not read.
        QTest::newRow("one folder holds them all")
            << QStringList{"/a/1", "/b/1", "/c"} << 5 << qint64(1'000'000) << QString()
            << QStringList{"/a/:/a/1 /a/2 /a/3 /a/4 /a/5"};
        // The candidate itself is compared first, then its neighbours in listing order. With a
        // count of 2 that is /a/3 and /a/1, and nothing is left for /b/1.
        QTest::newRow("the file count ends the folder early")
            << QStringList{"/a/3", "/b/1"} << 2 << qint64(1'000'000) << QString()
            << QStringList{"/a/:/a/3 /a/1"};
        // /a needs 5000 bytes and has only 3000 to fit in, so its file is read alone, like those
        // of /b and the top folder. Three files of 1000 bytes spend the budget, and /a/2 is
        // dropped although the count would allow it.
        QTest::newRow("folders too large for what is left")
            << QStringList{"/a/1", "/b/1", "/c", "/a/2"} << 5 << qint64(3000) << QString()
            << QStringList{"/a/1:/a/1", "/b/1:/b/1", "/c:/c"};
        // A refused neighbour is left out of the comparison, but the folder is still read in one
        // run.
        QTest::newRow("a file changed on disk is left out")
            << QStringList{"/a/1"} << 5 << qint64(1'000'000) << "/a/3"
            << QStringList{"/a/:/a/1 /a/2 /a/4 /a/5"};
        // /d would add no second file, so the file itself is read. /b/1 is also read alone, as its
        // folder holds more than 10,000,000 bytes against a budget of 1,000,000.
        QTest::newRow("a folder with nothing else is the file")
            << QStringList{"/d/only", "/b/1"} << 5 << qint64(1'000'000) << QString()
            << QStringList{"/d/only:/d/only", "/b/1:/b/1"};
        QTest::newRow("a candidate refused")
            << QStringList{"/c"} << 5 << qint64(1'000'000) << "/c" << QStringList{};
    }
    void reads()
    {
        QFETCH(QStringList, candidates);
        QFETCH(int, files);
        QFETCH(qint64, max_bytes);
        QFETCH(QString, refused);
        QFETCH(QStringList, reads);
        // /b holds a large subfolder, so it never fits; /c lies at the top.
        const SharedSnapshotIndex index =
            tree({"/a/", "/a/1|1000", "/a/2|1000", "/a/3|1000", "/a/4|1000", "/a/5|1000", "/b/", "/b/1|1000",
                  "/b/big/", "/b/big/x|10000000", "/c|1000", "/d/", "/d/only|1000"});
        std::vector<DrillFile> chosen;
        for (const QString& path : candidates) {
            // QVERIFY leaves the test when it fails, so size and time are looked up only for a
            // path that was found in the listing.
            const int node = index->find(path.toStdString());
            QVERIFY(node > 0);
            chosen.push_back({path, index->file_size(node), index->modified(node)});
        }
        // Each planned read is turned into one string, so a single comparison covers the order of
        // the reads, whether each is a folder or a file, and the order of the files in it.
        QStringList planned;
        for (const DrillRead& read : plan_reads(*index, chosen, files, max_bytes,
                                                [&](const DrillFile& f) { return f.path != refused; })) {
            QStringList compared;
            for (const DrillFile& file : read.files)
                compared << file.path;
            planned << read.path + (read.folder ? "/" : "") + ":" + compared.join(' ');
            // Holds for one read at a time. That the reads together keep to the budget shows in
            // the expected list of the 3000-byte row.
            QVERIFY(read.bytes <= max_bytes);
        }
        QCOMPARE(planned, reads);
    }

    // An archive as the engine writes a folder: plain, PAX, prefixed and GNU-named entries, fed whole
    // and one byte at a time; a damaged header stops it.
    void archive_stream()
    {
        // At 164 bytes this does not fit the 100-byte name field, and it has letters outside
        // ASCII, so the path must come from the PAX record and be read as UTF-8.
        const QByteArray long_name = "dir/" + QByteArray(150, 'x') + "/\xc3\xa9t\xc3\xa9.txt";
        // The folder entry must not be announced. The 'x' and 'L' entries are no files either:
        // each gives the real name of the entry after it, in place of dir/short and gnu/long/na.
        // The 1024 zero bytes are the two empty blocks that end an archive, and what follows them
        // has to be ignored.
        const QByteArray archive =
            tar_entry("home/ann/a.txt", "alpha") + tar_entry("home/ann/", {}, '5') +
            tar_entry("PaxHeaders/0", pax_record("path", long_name), 'x') + tar_entry("dir/short", "beta") +
            tar_entry("b.bin", QByteArray(1300, 'b'), '0', "deep/prefix") +
            tar_entry("././@LongLink", "gnu/long/name.txt", 'L') + tar_entry("gnu/long/na", "gamma") +
            tar_entry("empty", {}) + QByteArray(1024, '\0') + "trailing bytes";
        // Single bytes split the archive at every possible place, and 700 is no multiple of 512,
        // so headers, data and padding get cut at shifting points. The result must be the same
        // each time.
        for (const qsizetype piece : {archive.size(), qsizetype(1), qsizetype(700)}) {
            QStringList seen;
            QByteArray bytes;
            // The callbacks run in the order start, data, end. The last one adds the first five
            // bytes to the entry and empties the buffer, so data given to the wrong file would
            // show. For the empty file it must run too, which leaves "empty:0:".
            TarStream stream(
                {[&](const QString& path, qint64 size) { seen << path + ":" + QString::number(size); },
                 [&](const char* data, qsizetype size) { bytes.append(data, size); },
                 [&] {
                     seen.last() += ":" + QString::fromLatin1(bytes.left(5));
                     bytes.clear();
                 }});
            // The last piece is usually shorter than the rest; without the minimum, feed would
            // read past the end of the archive.
            for (qsizetype at = 0; at < archive.size(); at += piece)
                stream.feed(archive.constData() + at, std::min(piece, archive.size() - at));
            QVERIFY(stream.ended());
            QVERIFY(stream.error().isEmpty());
            QCOMPARE(seen,
                     (QStringList{"home/ann/a.txt:5:alpha", QString::fromUtf8(long_name) + ":4:beta",
                                  "deep/prefix/b.bin:1300:bbbbb", "gnu/long/name.txt:5:gamma", "empty:0:"}));
        }
        // Turning the x of a.txt into a capital lowers the byte sum by 32, so it no longer agrees
        // with the checksum stored in the header.
        QByteArray damaged = tar_entry("a.txt", "alpha");
        damaged[3] = 'X';
        TarStream stream({});
        QVERIFY(!stream.feed(damaged.constData(), damaged.size()));
        QVERIFY(!stream.ended());
        QVERIFY(stream.error().contains("checksum"));
    }

    void unchanged_files()
    {
        const DrillFile file{"/a", 10, 1000};
        QVERIFY(unchanged_on_disk(file, 10, 1000));
        QVERIFY(!unchanged_on_disk(file, 11, 1000));
        QVERIFY(!unchanged_on_disk(file, 10, 1001));
        // Two unknown times are equal as numbers but do not show that the file is unchanged, so
        // such a file must not be compared with the one on disk.
        QVERIFY(!unchanged_on_disk({"/a", 10, SnapshotIndex::NO_TIME}, 10, SnapshotIndex::NO_TIME));
    }

    // The interval columns are in days. An empty time means that the check has not run yet.
    void due_checks_data()
    {
        QTest::addColumn<int>("restore_days");
        QTest::addColumn<int>("storage_days");
        QTest::addColumn<std::optional<QDateTime>>("last_restore");
        QTest::addColumn<std::optional<QDateTime>>("last_storage");
        QTest::addColumn<bool>("repair_pending");
        QTest::addColumn<bool>("full_read_pending");
        QTest::addColumn<bool>("restore_due");
        QTest::addColumn<bool>("storage_due");
        const std::optional<QDateTime> never;
        QTest::newRow("never run") << 1 << 7 << never << never << false << false << true << true;
        QTest::newRow("run an hour ago") << 1 << 7 << std::optional(hours_ago(1))
                                         << std::optional(hours_ago(1)) << false << false << false << false;
        // The daily check is already due at 23.9 hours, so a run that starts a little earlier than
        // the day before does not skip a day. The weekly one has days to go.
        QTest::newRow("a day less a few minutes")
            << 1 << 7 << std::optional(hours_ago(23.9)) << std::optional(hours_ago(23.9)) << false << false
            << true << false;
        QTest::newRow("a week") << 1 << 7 << std::optional(hours_ago(2)) << std::optional(hours_ago(7 * 24))
                                << false << false << false << true;
        // An interval of 0 switches a check off, and that wins over its never having run.
        QTest::newRow("switched off") << 0 << 0 << never << never << false << false << false << false;
        // A repair alone does not bring the checks forward while the full read is still
        // outstanding.
        QTest::newRow("repaired, before the full read")
            << 1 << 7 << std::optional(hours_ago(1)) << std::optional(hours_ago(1)) << true << true << false
            << false;
        // With the full read done, the pending repair makes both checks due, although they are
        // switched off and ran an hour ago.
        QTest::newRow("repaired, after the full read")
            << 0 << 0 << std::optional(hours_ago(1)) << std::optional(hours_ago(1)) << true << false << true
            << true;
    }
    void due_checks()
    {
        QFETCH(int, restore_days);
        QFETCH(int, storage_days);
        QFETCH(std::optional<QDateTime>, last_restore);
        QFETCH(std::optional<QDateTime>, last_storage);
        QFETCH(bool, repair_pending);
        QFETCH(bool, full_read_pending);
        QFETCH(bool, restore_due);
        QFETCH(bool, storage_due);
        VerificationSettings settings;
        settings.restore_check_days = restore_days;
        settings.storage_check_days = storage_days;
        const VerificationSchedule schedule{last_restore, last_storage, 1, repair_pending, full_read_pending};
        // The leading colons are needed: inside the class the plain name means this slot and hides
        // the function under test.
        const DueChecks due = ::due_checks(settings, schedule, NOW);
        QCOMPARE(due.restore_check, restore_due);
        QCOMPARE(due.storage_check, storage_due);
    }

    // Every part in turn, and a change in the number of parts never leaves one out of range; what is
    // stored reads back the same (a restart continues the rotation).
    void rotation()
    {
        QList<int> parts;
        int part = 1;
        // Thirteen steps over twelve parts, so the step from 12 back to 1 is included.
        for (int i = 0; i < 13; ++i) {
            parts << part;
            part = part_after(part, 12);
        }
        QCOMPARE(parts, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1}));
        // After a change from more parts to 6, a stored 11 becomes the last part, 6, and is not
        // wrapped round to 5. On the next line a 0, below the first part, becomes 1.
        QCOMPARE(storage_check_part({{}, {}, 11, false, false}, 6), 6);
        QCOMPARE(storage_check_part({{}, {}, 0, false, false}, 12), 1);

        IniDocument document;
        // The two times and the two flags differ from each other, so values swapped while writing
        // or reading would be noticed.
        const VerificationSchedule written{hours_ago(3), hours_ago(30), 5, true, false};
        write_verification_schedule(document, written);
        const VerificationSchedule read = read_verification_schedule(document);
        QCOMPARE(read.last_restore_check, written.last_restore_check);
        QCOMPARE(read.last_storage_check, written.last_storage_check);
        QCOMPARE(read.next_part, 5);
        QVERIFY(read.repair_pending && !read.full_read_pending);
        // A value that is no number falls back to 12 parts, and the sentence on data use is worded
        // from that same number.
        document.set("verification", "storage_check_parts", "oops");
        QCOMPARE(read_verification_settings(document).storage_check_parts, 12);
        QCOMPARE(storage_check_data_use(read_verification_settings(document)),
                 QStringLiteral("about 1/12 of your backup per week"));
        // With the storage check switched off there is no data use to tell, so the text is empty.
        document.set("verification", "storage_check_days", "0");
        QVERIFY(storage_check_data_use(read_verification_settings(document)).isEmpty());
    }

    // A verification failure is its own red state, which neither a later backup nor a pause hides;
    // a passing verification shows in the line, and what a repair left behind is said.
    void health_with_verification()
    {
        VerificationRecord damaged;
        damaged.failed_at = hours_ago(1);
        damaged.failure = FailureKind::BackupUnreadable;
        // The backup succeeded 36 seconds ago and the damage was found an hour ago, so a newer
        // success must not clear the state.
        const HealthFacts after_a_backup{hours_ago(0.01), hours_ago(5), true, {}, NOW, damaged};
        QCOMPARE(health_state(after_a_backup), HealthState::Damaged);
        const HealthFacts paused_too{hours_ago(0.1), {}, true, NOW.addSecs(3600), NOW, damaged};
        QCOMPARE(health_state(paused_too), HealthState::Damaged);
        QCOMPARE(health_colour(HealthState::Damaged), health_colour(HealthState::Failing));
        // The failure passed in is None, so the reason in the line has to come from the
        // verification record inside the facts.
        QCOMPARE(health_line(HealthState::Damaged, after_a_backup, FailureKind::None),
                 QStringLiteral(
                     "Last successful backup: just now. Checking your stored backup found a problem: ") +
                     plain_error(FailureKind::BackupUnreadable).sentence());

        VerificationRecord verified;
        // 50 hours are shown as "2 days ago".
        verified.verified_at = hours_ago(50);
        verified.files_compared = 20;
        const HealthFacts healthy{hours_ago(1), {}, true, {}, NOW, verified};
        QCOMPARE(health_state(healthy), HealthState::Healthy);
        QCOMPARE(
            health_line(HealthState::Healthy, healthy, FailureKind::None),
            QStringLiteral("Last successful backup: 1 hour ago. Your files are safe. Verified: 2 days ago "
                           "(20 files restored and compared)."));
        // With no files compared the line must not claim a restore, so its wording changes to
        // stored data read back.
        verified.files_compared = 0;
        // Made in local time, unlike NOW, so the date shown is 3 December in whatever time zone
        // the test runs.
        verified.damaged_before = QDateTime(QDate(2026, 12, 3), QTime(12, 0));
        QCOMPARE(
            health_line(HealthState::Healthy, {hours_ago(1), {}, true, {}, NOW, verified}, FailureKind::None),
            QStringLiteral("Last successful backup: 1 hour ago. Your files are safe. Verified: 2 days ago "
                           "(stored data read back). Backups before ") +
                QLocale(QStringLiteral("en")).toString(QDate(2026, 12, 3), QLocale::ShortFormat) +
                QStringLiteral(" may be incomplete."));
        // Never verified: nothing about it.
        QVERIFY(!health_line(HealthState::Healthy, {hours_ago(1), {}, true, {}, NOW, {}}, FailureKind::None)
                     .contains("Verified"));

        // The record keeps it apart from the backups' own failure, and back.
        IniDocument document;
        HealthRecord record;
        record.verification = damaged;
        // Differs from failed_at, which is one hour ago, so a mix-up of the two times in the
        // stored record would show.
        record.verification.damaged_before = hours_ago(2);
        write_health_record(document, record);
        const HealthRecord read = read_health_record(document);
        QCOMPARE(read.failure_kind, FailureKind::None);
        QCOMPARE(read.verification.failure, FailureKind::BackupUnreadable);
        QCOMPARE(read.verification.failed_at, damaged.failed_at);
        QCOMPARE(read.verification.damaged_before, record.verification.damaged_before);
    }

    // Damage is announced once per kind; a successful backup does not let it be said again, a
    // passing verification does.
    void damage_notices()
    {
        HealthRecord record;
        record.last_success = hours_ago(1);
        record.verification.failure = FailureKind::BackupUnreadable;
        const NoticeSettings settings;
        // Counts only the notices about verification, so notices of another kind in the plan do
        // not disturb the numbers.
        const auto damage = [](const NoticePlan& plan) {
            return std::count_if(plan.notices.begin(), plan.notices.end(),
                                 [](const Notice& n) { return n.kind == NoticeKind::VerificationFailure; });
        };
        // Starts with an empty memory. Each later call gets the memory the one before returned, so
        // the order of these steps is part of the test.
        NoticePlan plan = plan_notices(record, {}, settings, NOW);
        QCOMPARE(damage(plan), 1);
        QCOMPARE(plan.notices.first().body, plain_error(FailureKind::BackupUnreadable).sentence());
        record.last_success = hours_ago(0.1);
        plan = plan_notices(record, plan.memory, settings, NOW);
        QCOMPARE(damage(plan), 0);
        // Another kind of damage is news, even though the first kind has already been announced.
        record.verification.failure = FailureKind::DamageNotRepaired;
        plan = plan_notices(record, plan.memory, settings, NOW);
        QCOMPARE(damage(plan), 1);
        // A passing verification empties the remembered kinds. That is why the first kind, set
        // again below, is announced a second time.
        record.verification.failure = FailureKind::None;
        plan = plan_notices(record, plan.memory, settings, NOW);
        QVERIFY(plan.memory.verification_kinds.isEmpty());
        record.verification.failure = FailureKind::BackupUnreadable;
        QCOMPARE(damage(plan_notices(record, plan.memory, settings, NOW)), 1);
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The moc file is included
// below the class because a Q_OBJECT class declared in a source file needs its meta-object code in
// the same place.
QTEST_GUILESS_MAIN(TestVerification)
#include "test_verification.moc"
