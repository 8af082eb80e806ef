/*
 * Drives the statistics labels of the main window by emitting the server process's statsUpdated
 * signal with hand-made JSON and reading the label texts back. Each test builds its own
 * ServerFolderWindow, so no text carries over from an earlier case. A function ending in _data
 * supplies the rows for the test of the same name. Most labels are read straight after the emit,
 * with no event loop in between, so the window has to update them within the signal call.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <limits>

#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"

class TestStatistics : public QObject {
    Q_OBJECT

private slots:
    void uptimeText_data()
    {
        QTest::addColumn<QJsonValue>("uptime");
        QTest::addColumn<QString>("text");
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "Uptime: 0s";
        // Only a JSON number counts: the string "12" is not converted and gives the same text as a
        // missing key.
        QTest::newRow("not a number") << QJsonValue(QStringLiteral("12")) << "Uptime: 0s";
        QTest::newRow("59.9") << QJsonValue(59.9) << "Uptime: 59s";
        QTest::newRow("60") << QJsonValue(60) << "Uptime: 1m 0s";
        QTest::newRow("one second short of an hour") << QJsonValue(3599) << "Uptime: 59m 59s";
        QTest::newRow("3600") << QJsonValue(3600) << "Uptime: 1h 0m";
        QTest::newRow("1h 1m 1s") << QJsonValue(3661) << "Uptime: 1h 1m";
        // Hours are the largest unit and do not roll over into days: 90061 s is 86400 + 3661,
        // shown as 25h 1m. From one hour upwards the seconds are dropped.
        QTest::newRow("1d 1h 1m 1s") << QJsonValue(90061) << "Uptime: 25h 1m";
        QTest::newRow("-5") << QJsonValue(-5) << "Uptime: -5s";
        QTest::newRow("-5.5 truncates toward zero") << QJsonValue(-5.5) << "Uptime: -5s";
        // The value is held at the int maximum instead of wrapping: 2147483647 s is 596523 h
        // (2147482800 s) with 847 s left, which is 14 whole minutes.
        QTest::newRow("beyond the int range") << QJsonValue(1e300) << "Uptime: 596523h 14m";
    }

    void uptimeText()
    {
        QFETCH(QJsonValue, uptime);
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();
        QJsonObject stats;
        // The undefined row stands for an object without the key at all, so nothing is inserted
        // for it.
        if (!uptime.isUndefined())
            stats.insert(QStringLiteral("uptime_seconds"), uptime);
        emit probe.serverProcess()->statsUpdated(stats);
        QTEST(probe.statLabel("Uptime:")->text(), "text");
    }

    void countersReadWholeNumbersOnly_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("shown");
        QTest::newRow("whole number") << QJsonValue(2) << "2";
        QTest::newRow("fraction") << QJsonValue(2.5) << "0";
        QTest::newRow("string") << QJsonValue(QStringLiteral("2")) << "0";
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "0";
        QTest::newRow("negative") << QJsonValue(-3) << "-3";
        // Packet counters pass 2^31 after about 30 hours at 32 players and 20 Hz.
        QTest::newRow("beyond int") << QJsonValue(double(std::numeric_limits<int>::max()) + 1)
                                    << "2147483648";
        QTest::newRow("whole double beyond int") << QJsonValue(3.0e12) << "3000000000000";
        // This is 2^53 + 1, which a double would round to 9007199254740992. Parsing it from text
        // keeps it as a 64-bit integer, so the last digit shows whether the label's path goes
        // through a double.
        QTest::newRow("beyond double precision, from the wire")
            << QJsonDocument::fromJson(R"({"v": 9007199254740993})").object().value(QStringLiteral("v"))
            << "9007199254740993";
        QTest::newRow("64-bit maximum")
            << QJsonValue(std::numeric_limits<qint64>::max()) << "9223372036854775807";
        QTest::newRow("beyond 64 bits") << QJsonValue(1.0e19) << "0";
        // 2^64 does not fit a signed 64-bit integer, so the parser stores it as a double. It must
        // then read as 0, not as a clamped or wrapped number.
        QTest::newRow("beyond 64 bits, from the wire")
            << QJsonDocument::fromJson(R"({"v": 18446744073709551616})").object().value(QStringLiteral("v"))
            << "0";
    }

    void countersReadWholeNumbersOnly()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, shown);
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();
        // The fixed 7 and 8 sit on opposite sides of the two pairs, so swapping received and
        // broadcast in either label would show.
        emit probe.serverProcess()->statsUpdated(QJsonObject{{"connected_clients", value},
                                                             {"transform_packets_received", value},
                                                             {"transform_packets_broadcast", 7},
                                                             {"world_state_packets_received", 8},
                                                             {"world_state_packets_broadcast", value}});
        QCOMPARE(probe.statLabel("Clients:")->text(), QStringLiteral("Clients: ") + shown);
        QCOMPARE(probe.statLabel("Transform:")->text(), QStringLiteral("Transform: %1 / 7").arg(shown));
        QCOMPARE(probe.statLabel("WorldState:")->text(), QStringLiteral("WorldState: 8 / %1").arg(shown));
    }

    void bindLabelFollowsHostAndPortStrings_data()
    {
        QTest::addColumn<QJsonObject>("stats");
        QTest::addColumn<QString>("bind");
        QTest::newRow("both strings")
            << QJsonObject{{"host", "192.168.1.4"}, {"port", "7000"}} << "Bind: 192.168.1.4:7000";
        // Guards against filling the placeholders one after the other: after the host went in, a
        // second arg() would replace the host's own %1 and give "h7000%2:%2".
        QTest::newRow("percent in the host")
            << QJsonObject{{"host", "h%1%2"}, {"port", "7000"}} << "Bind: h%1%2:7000";
        // Both values must be strings or neither is used. The port equals the one already
        // displayed, so it is the unchanged host that proves the object was ignored.
        QTest::newRow("numeric port leaves the label")
            << QJsonObject{{"host", "192.168.1.4"}, {"port", 7777}} << "Bind: 0.0.0.0:7777";
        QTest::newRow("empty host leaves the label")
            << QJsonObject{{"host", ""}, {"port", "1"}} << "Bind: 0.0.0.0:7777";
        QTest::newRow("empty object") << QJsonObject() << "Bind: 0.0.0.0:7777";
    }

    void bindLabelFollowsHostAndPortStrings()
    {
        QFETCH(QJsonObject, stats);
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();
        emit probe.serverProcess()->statsUpdated(stats);
        QTEST(probe.statLabel("Bind:")->text(), "bind");
        QCOMPARE(probe.statLabel("LAN:")->text(), QStringLiteral("LAN: —"));
    }

    // The host text comes from the admin reply: shown as characters, it cannot stretch the strip.
    void hostFromTheServerStaysText()
    {
        ServerFolderWindow fixture;
        MainWindow &window = fixture.window();
        WindowProbe &probe = fixture.probe();
        // The strip has its real height only once the window has been laid out and shown, and that
        // height is the yardstick below.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *strip = window.findChild<QFrame *>(QStringLiteral("statusStrip"));
        const int plainHeight = strip->height();
        const QString host = QStringLiteral("<img src='x' width='40' height='200'><b>h</b>");
        emit probe.serverProcess()->statsUpdated(QJsonObject{{"host", host}, {"port", "7000"}});
        QCOMPARE(probe.statLabel("Bind:")->text(), QStringLiteral("Bind: %1:7000").arg(host));
        // Read as rich text, the 200 pixel image would raise the hint. The comparison also relies
        // on the strip at rest being exactly as tall as its hint.
        QCOMPARE(strip->sizeHint().height(), plainHeight);
        QTRY_COMPARE(strip->height(), plainHeight);
    }

    void lanLabelNeverChanges()
    {
        ServerFolderWindow fixture;
        WindowProbe &probe = fixture.probe();
        QLabel *lan = probe.statLabel("LAN:");
        // Repeated updates, even with a "lan" key in them, must leave the placeholder alone.
        for (int i = 0; i < 3; ++i)
            emit probe.serverProcess()->statsUpdated(QJsonObject{{"host", "h"}, {"port", "1"}, {"lan", "x"}});
        QCOMPARE(lan->text(), QStringLiteral("LAN: —"));
    }
};

QTEST_MAIN(TestStatistics)
#include "tst_statistics.moc"
