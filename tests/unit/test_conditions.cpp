/*
 * Checks the rules that decide whether a backup may start, has to wait or must stop, and which
 * upload limit holds at a given time. It also covers how those settings are stored and how the raw
 * answers of Windows and macOS become a PowerState. Settings and facts go into decide_conditions,
 * and its decision is read directly or through waiting_text and manual_run_text. The time is
 * passed in as an argument, so the expected limits do not depend on when the tests run.
 */
#include "backup/conditions.h"
#include "platform/powerfacts.h"

#include <QtTest>

namespace {
// All times fall on one fixed day, so a change due the next morning can be spelled out as 18
// December.
QDateTime at(int hour, int minute = 0)
{
    return QDateTime(QDate(2026, 12, 17), QTime(hour, minute));
}
} // namespace

class TestConditions : public QObject
{
    Q_OBJECT
private slots:
    void decisions_data()
    {
        QTest::addColumn<bool>("battery_allowed");
        QTest::addColumn<bool>("metered_allowed");
        QTest::addColumn<PowerState>("power");
        QTest::addColumn<NetworkState>("network");
        QTest::addColumn<bool>("manual");
        // The enum travels through the table as its int value; decisions() casts the decision the
        // same way before comparing.
        QTest::addColumn<int>("waiting");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("note"); // what a "Backup Now" goes ahead on
        // The members say in turn whether anything is known, whether the machine runs on battery,
        // and the level in percent. NetworkState likewise starts with whether anything is known,
        // followed by whether the connection is metered.
        const PowerState mains{true, false, 80};
        const NetworkState free{true, false};
        const NetworkState metered{true, true};
        const int no = int(Waiting::No), power = int(Waiting::ForPower),
                  network = int(Waiting::ForUnmeteredNetwork);
        QTest::newRow("on mains") << true << false << mains << free << false << no << ""
                                  << "";
        // The default threshold is 30. At 31 the backup starts, at 30 in the next row it waits.
        QTest::newRow("battery above the threshold")
            << true << false << PowerState{true, true, 31} << free << false << no << ""
            << "";
        QTest::newRow("battery at the threshold")
            << true << false << PowerState{true, true, 30} << free << false << power
            << "Waiting for a power source (battery at 30 %)"
            << "";
        QTest::newRow("battery low") << true << false << PowerState{true, true, 18} << free << false << power
                                     << "Waiting for a power source (battery at 18 %)"
                                     << "";
        // Once battery use is switched off the level no longer counts, so even 95 % has to wait.
        QTest::newRow("battery not allowed") << false << false << PowerState{true, true, 95} << free << false
                                             << power << "Waiting for a power source (battery at 95 %)"
                                             << "";
        // Without a level there is nothing to hold against the threshold, and the backup goes
        // ahead.
        QTest::newRow("battery level unknown")
            << true << false << PowerState{true, true, std::nullopt} << free << false << no << ""
            << "";
        // The wait comes from the setting here, not from the level. With no number to show, the
        // text drops the part in brackets.
        QTest::newRow("battery level unknown, not allowed")
            << false << false << PowerState{true, true, std::nullopt} << free << false << power
            << "Waiting for a power source"
            << "";
        // A default PowerState means nothing is known, and that does not hold a backup back.
        QTest::newRow("no power service") << true << false << PowerState{} << free << false << no << ""
                                          << "";
        QTest::newRow("metered") << true << false << mains << metered << false << network
                                 << "Waiting for a non-metered connection"
                                 << "";
        QTest::newRow("metered, allowed") << true << true << mains << metered << false << no << ""
                                          << "";
        // The second member says metered, but the first says that nothing is known, so it is
        // ignored.
        QTest::newRow("no network information")
            << true << false << mains << NetworkState{false, true} << false << no << ""
            << "";
        // Both conditions stand in the way, but only one reason is given, and power comes first.
        QTest::newRow("battery low and metered")
            << true << false << PowerState{true, true, 5} << metered << false << power
            << "Waiting for a power source (battery at 5 %)"
            << "";
        // A manual run overrides both conditions: the decision is not to wait, and the note tells
        // what was passed over. The same facts without the manual flag wait for power in the row
        // above.
        QTest::newRow("Backup Now on battery and metered")
            << true << false << PowerState{true, true, 5} << metered << true << no << ""
            << "Backup Now runs on battery power over a metered connection";
        QTest::newRow("Backup Now on a metered connection")
            << true << false << mains << metered << true << no << ""
            << "Backup Now runs over a metered connection";
        // Nothing had to be overridden, so there is nothing to note.
        QTest::newRow("Backup Now on mains") << true << false << mains << free << true << no << ""
                                             << "";
    }
    void decisions()
    {
        QFETCH(bool, battery_allowed);
        QFETCH(bool, metered_allowed);
        QFETCH(PowerState, power);
        QFETCH(NetworkState, network);
        QFETCH(bool, manual);
        QFETCH(int, waiting);
        QFETCH(QString, text);
        QFETCH(QString, note);
        ConditionSettings settings;
        settings.on_battery = battery_allowed;
        settings.on_metered = metered_allowed;
        // Hour and base limit are fixed because they only affect the upload limit, which
        // limits_by_time_of_day covers.
        const ConditionDecision decision = decide_conditions(settings, power, network, at(10), 0, manual);
        QCOMPARE(int(decision.waiting), waiting);
        // A row expects at most one of the two texts: a decision that waits has no note, and one
        // with a note does not wait.
        QCOMPARE(waiting_text(decision), text);
        QCOMPARE(manual_run_text(decision), note);
    }

    // A run under way stops below the threshold, not at it: the level may hover at the line.
    void a_running_backup_stops_below_the_threshold()
    {
        const ConditionSettings settings;
        // Starting needs more than 30 %, going on needs only 30 %. A backup begun at 31 %
        // therefore runs on at 30 % and ends at 29 %, and does not flip between the two states at
        // the line.
        QVERIFY(!battery_ends_run(settings, {true, true, 30}));
        QVERIFY(battery_ends_run(settings, {true, true, 29}));
        // On mains the level does not matter, however low it is.
        QVERIFY(!battery_ends_run(settings, {true, false, 5}));
        // Unknown power facts do not end a run, just as they do not prevent a start.
        QVERIFY(!battery_ends_run(settings, {}));
        ConditionSettings never;
        never.on_battery = false;
        // With battery use switched off, being on battery is enough to end the run, even at a full
        // charge.
        QVERIFY(battery_ends_run(never, {true, true, 100}));
    }

    void limits_by_time_of_day_data()
    {
        // The limit in force is the lower of the base limit and the one for the current hours,
        // where 0 stands for no limit and so never wins as the smaller number.
        QTest::addColumn<qint64>("base");
        QTest::addColumn<qint64>("work");
        QTest::addColumn<qint64>("other");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QDateTime>("changes_at");
        // The default window runs from 9:00 to 18:00. Inside it 1024 applies, because the base of
        // 0 sets no limit.
        QTest::newRow("working hours")
            << qint64(0) << qint64(1024) << qint64(0) << at(10) << qint64(1024) << at(18);
        // Today's window is over, so the next change is its start on the following day.
        QTest::newRow("evening") << qint64(0) << qint64(1024) << qint64(0) << at(20) << qint64(0)
                                 << QDateTime(QDate(2026, 12, 18), QTime(9, 0));
        QTest::newRow("early morning")
            << qint64(0) << qint64(1024) << qint64(0) << at(7) << qint64(0) << at(9);
        // The start belongs to the window and the end does not: at 9:00 the working limit already
        // holds, at 18:00 the other one does.
        QTest::newRow("at the start")
            << qint64(0) << qint64(1024) << qint64(0) << at(9) << qint64(1024) << at(18);
        QTest::newRow("at the end") << qint64(0) << qint64(1024) << qint64(0) << at(18) << qint64(0)
                                    << QDateTime(QDate(2026, 12, 18), QTime(9, 0));
        // The base wins with 500 against 1024. It would still hold after 18:00, where the other
        // limit is 0, yet the end of the window is reported as the next change.
        QTest::newRow("the single limit is lower")
            << qint64(500) << qint64(1024) << qint64(0) << at(10) << qint64(500) << at(18);
        QTest::newRow("the hour's limit is lower")
            << qint64(4096) << qint64(1024) << qint64(2048) << at(20) << qint64(2048)
            << QDateTime(QDate(2026, 12, 18), QTime(9, 0));
        // Both parts of the day have the same limit, so nothing changes at the window's edges and
        // the time is left invalid.
        QTest::newRow("one limit all day")
            << qint64(0) << qint64(100) << qint64(100) << at(10) << qint64(100) << QDateTime();
    }
    void limits_by_time_of_day()
    {
        QFETCH(qint64, base);
        QFETCH(qint64, work);
        QFETCH(qint64, other);
        QFETCH(QDateTime, now);
        QFETCH(qint64, limit);
        QFETCH(QDateTime, changes_at);
        ConditionSettings settings;
        settings.work_upload_kibs = work;
        settings.other_upload_kibs = other;
        // Empty power and network states give no reason to wait, which leaves only the limits to
        // look at.
        const ConditionDecision decision = decide_conditions(settings, {}, {}, now, base, false);
        QCOMPARE(decision.upload_limit_kibs, limit);
        QCOMPARE(decision.limit_changes_at, changes_at);
    }

    // Hand-edited values out of range fall back to the defaults, each with a line for the log.
    void stored_settings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("noted");
        QTest::newRow("threshold above 100") << "battery_threshold"
                                             << "150" << true;
        QTest::newRow("threshold negative") << "battery_threshold"
                                            << "-1" << true;
        QTest::newRow("limit not a number") << "work_hours_upload_kibs"
                                            << "fast" << true;
        // 19:00 is a valid time but lies after the default end of 18:00, so start and end have to
        // be judged together.
        QTest::newRow("reversed window") << "work_hours_start"
                                         << "19:00" << true;
        // Start and end are both 18:00 here, which would leave a window without any length.
        QTest::newRow("empty window") << "work_hours_start"
                                      << "18:00" << true;
        QTest::newRow("not a time") << "work_hours_end"
                                    << "6pm" << true;
        QTest::newRow("flag not a word") << "on_metered"
                                         << "perhaps" << true;
        QTest::newRow("missing") << "battery_threshold"
                                 << "" << false;
    }
    void stored_settings()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, noted);
        IniDocument document;
        // Writes all the defaults first, so that the one key set afterwards is the only value that
        // can be off.
        write_condition_settings(document, ConditionSettings{});
        document.set("conditions", key, value);
        QStringList notes;
        QCOMPARE(read_condition_settings(document, &notes), ConditionSettings{});
        // Exactly one note is expected for a bad value, also where it spoils the window as a pair.
        QCOMPARE(notes.size(), noted ? 1 : 0);

        // The second half writes into the same document, so the bad value from the row has to be
        // overwritten. Battery use, threshold and window all differ from their defaults here, so a
        // field that is not stored would show.
        ConditionSettings changed;
        changed.on_battery = false;
        changed.battery_threshold = 55;
        changed.on_metered = true;
        changed.work_start = QTime(8, 30);
        changed.work_end = QTime(17, 0);
        changed.work_upload_kibs = 1024;
        changed.other_upload_kibs = 4096;
        write_condition_settings(document, changed);
        QCOMPARE(read_condition_settings(document), changed);
    }

    // What each system's power interface answers, read the same way everywhere.
    void power_facts_of_each_system_data()
    {
        // The conversions already run while this table is filled; the test slot only compares the
        // two states.
        QTest::addColumn<PowerState>("read");
        QTest::addColumn<PowerState>("expected");
        const auto battery = [](double current, double max) {
            return MacPowerSourceFacts{QStringLiteral("InternalBattery"), current, max};
        };
        // Line status 1 means mains and 0 means battery. The last argument is the level in
        // percent.
        QTest::newRow("Windows on mains, battery full")
            << power_state_from_windows(1, 8, 100) << PowerState{true, false, 100};
        QTest::newRow("Windows on battery")
            << power_state_from_windows(0, 2, 18) << PowerState{true, true, 18};
        // 255 is no percentage but stands for an unknown level, so it must not reach the state as
        // a number.
        QTest::newRow("Windows desktop without a battery")
            << power_state_from_windows(1, 128, 255) << PowerState{true, false, std::nullopt};
        QTest::newRow("Windows level unknown")
            << power_state_from_windows(0, 255, 255) << PowerState{true, true, std::nullopt};
        // Without a known line status the whole state stays unknown, and the usable level of 70 is
        // dropped with it.
        QTest::newRow("Windows line unknown") << power_state_from_windows(255, 1, 70) << PowerState{};
        // The level is a share of the maximum, so the unit does not matter: 1800 of 6000 is 30 %.
        QTest::newRow("macOS on battery")
            << power_state_from_mac("Battery Power", {battery(1800, 6000)}) << PowerState{true, true, 30};
        // The UPS has to be skipped although it comes first, otherwise the level would be 10. The
        // battery's 99.6 is rounded to 100.
        QTest::newRow("macOS on mains, a UPS listed first")
            << power_state_from_mac("AC Power", {{QStringLiteral("UPS"), 10, 100}, battery(99.6, 100)})
            << PowerState{true, false, 100};
        QTest::newRow("macOS desktop without a battery")
            << power_state_from_mac("AC Power", {}) << PowerState{true, false, std::nullopt};
        // A maximum of 0 cannot be divided by, so the level is unknown while the battery itself
        // still counts.
        QTest::newRow("macOS battery without a capacity")
            << power_state_from_mac("Battery Power", {battery(50, 0)})
            << PowerState{true, true, std::nullopt};
        // With no answer about the current source, the listed battery at 50 % is not enough to
        // tell anything.
        QTest::newRow("macOS answers nothing")
            << power_state_from_mac({}, {battery(50, 100)}) << PowerState{};
    }
    void power_facts_of_each_system()
    {
        QFETCH(PowerState, read);
        QFETCH(PowerState, expected);
        QCOMPARE(read, expected);
    }
};

QTEST_GUILESS_MAIN(TestConditions)
#include "test_conditions.moc"
