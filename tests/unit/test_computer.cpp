/*
 * Checks how a computer record in JSON becomes a Computer, how space figures are read, and how
 * ascii_json turns members into text. The refusal and maintenance tests start from one complete
 * record, replace or remove a single member and parse the result, so the outcome depends on that
 * member alone. Each slot whose name ends in _data fills a table, and Qt Test runs the slot of the
 * same name without the suffix once per row. No slot leaves state behind for another.
 */
#include "account/computer.h"
#include "foundation/jsonwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {
// Built afresh on each call, so a test may change its copy freely. The refusal rows rely on this
// record being accepted as it stands, which valid_record_parses establishes.
QJsonObject valid_record()
{
    return QJsonObject{
        {"id", 42},
        {"name", "host"},
        {"uuid", "ann/host"},
        {"user_id", 7},
        {"restic_username", "ann"},
        {"restic_password", "pw"},
        {"maintenance", false},
        {"storage", QJsonArray{QJsonObject{{"type", "backup"},
                                           {"upload_url", "https://store.example"},
                                           {"s3_key", QJsonValue::Null},
                                           {"s3_secret", QJsonValue::Null}}}},
        {"last_backed_up_at", QJsonValue::Null},
        {"client_version", "1.5.1"},
    };
}
} // namespace

class TestComputer : public QObject
{
    Q_OBJECT
private slots:
    void valid_record_parses()
    {
        const Result<Computer> computer = parse_computer(valid_record());
        // Has to come before the comparisons: they dereference the result, and a failed check
        // leaves the function first.
        QVERIFY2(computer, qPrintable(computer.error()));
        QCOMPARE(computer->id, 42);
        QCOMPARE(computer->user_id, 7);
        QCOMPARE(computer->uuid, QStringLiteral("ann/host"));
        QCOMPARE(computer->storage.size(), 1);
        QCOMPARE(computer->storage.first().type, QStringLiteral("backup"));
        // The record holds a JSON null here. For type "backup" that is no error and reads as an
        // empty string.
        QCOMPARE(computer->storage.first().s3_key, QString());
        QVERIFY(!computer->maintenance);
    }

    void broken_records_are_refused_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QJsonValue>("value"); // Undefined removes the member
        QTest::addColumn<QString>("error_mentions");
        QTest::newRow("no id") << "id" << QJsonValue(QJsonValue::Undefined) << "id";
        QTest::newRow("id as text") << "id" << QJsonValue("42") << "id";
        // Being a JSON number is not enough: 4.5 is refused rather than cut down to 4.
        QTest::newRow("id with fraction") << "id" << QJsonValue(4.5) << "id";
        QTest::newRow("no user_id") << "user_id" << QJsonValue(QJsonValue::Undefined) << "user_id";
        QTest::newRow("name null") << "name" << QJsonValue(QJsonValue::Null) << "name";
        QTest::newRow("uuid number") << "uuid" << QJsonValue(3) << "uuid";
        QTest::newRow("no restic_password")
            << "restic_password" << QJsonValue(QJsonValue::Undefined) << "restic_password";
        QTest::newRow("storage object") << "storage" << QJsonValue(QJsonObject{}) << "storage";
        QTest::newRow("storage missing") << "storage" << QJsonValue(QJsonValue::Undefined) << "storage";
        // The error has to name the member inside the list entry, not just the list that holds it.
        QTest::newRow("storage without type")
            << "storage" << QJsonValue(QJsonArray{QJsonObject{{"upload_url", "x"}}}) << "type";
        // With "backup_ceph" the key is required, whereas "backup" gets by with null keys in
        // valid_record().
        QTest::newRow("object storage without key")
            << "storage" << QJsonValue(QJsonArray{QJsonObject{{"type", "backup_ceph"}, {"upload_url", "x"}}})
            << "s3_key";
        // "backup" may do without a key, but one that is given still has to be text, so the number
        // 5 is refused.
        QTest::newRow("key of wrong type")
            << "storage"
            << QJsonValue(QJsonArray{QJsonObject{{"type", "backup"}, {"upload_url", "x"}, {"s3_key", 5}}})
            << "s3_key";
    }
    void broken_records_are_refused()
    {
        QFETCH(QString, member);
        QFETCH(QJsonValue, value);
        QFETCH(QString, error_mentions);
        QJsonObject record = valid_record();
        if (value.isUndefined())
            record.remove(member);
        else
            record.insert(member, value);
        const Result<Computer> computer = parse_computer(record);
        QVERIFY(!computer);
        // The refusal has to be for the right reason, so the message must mention the expected
        // member.
        QVERIFY2(computer.error().contains(error_mentions), qPrintable(computer.error()));
    }

    void maintenance_truthiness_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("false") << QJsonValue(false) << false;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false;
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("zero") << QJsonValue(0) << false;
        QTest::newRow("empty text") << QJsonValue("") << false;
        QTest::newRow("empty list") << QJsonValue(QJsonArray{}) << false;
        QTest::newRow("empty object") << QJsonValue(QJsonObject{}) << false;
        QTest::newRow("true") << QJsonValue(true) << true;
        QTest::newRow("one") << QJsonValue(1) << true;
        // Text counts by being there, not by what it says: "0" is on, although the number 0 is
        // off.
        QTest::newRow("text") << QJsonValue("0") << true;
        // A list with one element is on, even though that element is 0.
        QTest::newRow("list") << QJsonValue(QJsonArray{0}) << true;
    }
    void maintenance_truthiness()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, expected);
        QJsonObject record = valid_record();
        if (value.isUndefined())
            record.remove("maintenance");
        else
            record.insert("maintenance", value);
        QCOMPARE(parse_computer(record)->maintenance, expected);
    }

    void space_usage()
    {
        // Fractions are kept here, unlike in the ids of a computer record.
        QCOMPARE(parse_space_usage(QJsonObject{{"available", 10}, {"used", 4.5}})->used, 4.5);
        QVERIFY(!parse_space_usage(QJsonObject{{"available", "10"}, {"used", 4}}));
        QVERIFY(!parse_space_usage(QJsonObject{{"used", 4}}));
        // An answer that is not an object at all gives an error as well.
        QVERIFY(!parse_space_usage(QJsonArray{}));
    }

    void ordered_ascii_json_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        // "b" is expected before "a", the order in which the members were passed. A QJsonObject
        // would sort them by key.
        QTest::newRow("plain") << "abc" << QByteArray("{\"b\": \"abc\", \"a\": 1}");
        QTest::newRow("quotes and backslash")
            << "a\"b\\c" << QByteArray("{\"b\": \"a\\\"b\\\\c\", \"a\": 1}");
        QTest::newRow("controls") << "\n\t\x01" << QByteArray("{\"b\": \"\\n\\t\\u0001\", \"a\": 1}");
        QTest::newRow("latin") << "Pässwörd" << QByteArray("{\"b\": \"P\\u00e4ssw\\u00f6rd\", \"a\": 1}");
        // The character is U+1F600. Less 0x10000 that leaves 0xF600, whose upper and lower ten
        // bits give the surrogates d83d and de00, each written as an escape of its own.
        QTest::newRow("beyond the BMP") << "x😀" << QByteArray("{\"b\": \"x\\ud83d\\ude00\", \"a\": 1}");
        QTest::newRow("slash stays") << "a/b" << QByteArray("{\"b\": \"a/b\", \"a\": 1}");
    }
    void ordered_ascii_json()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(ascii_json({{"b", text}, {"a", 1}}), expected);
    }

    void json_numbers_and_nesting()
    {
        // The seven digits of 1234567 must all appear; a number format with six significant digits
        // would give 1.23457e+06.
        QCOMPARE(ascii_json({{"n", 1234567}, {"f", 2.5}, {"t", true}, {"z", QJsonValue::Null}}),
                 QByteArray("{\"n\": 1234567, \"f\": 2.5, \"t\": true, \"z\": null}"));
        QCOMPARE(ascii_json({{"l", QJsonArray{1, "x"}}}), QByteArray("{\"l\": [1, \"x\"]}"));
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestComputer)
#include "test_computer.moc"
