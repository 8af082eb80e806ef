#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

#include "settings/serverconfig.h"
#include "support/fixtures.h"

using Fixtures::writeFile;

class TestServerConfig : public QObject {
    Q_OBJECT

private slots:
    void defaultsAreWrittenByteForByte()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrava-server.json"));
        QString error;
        QVERIFY(saveServerConfig(path, ServerConfig(), &error));
        QCOMPARE(Fixtures::readFile(path), Fixtures::defaultSettingsFile());

        ServerConfig loaded;
        loaded.port = 1;
        QVERIFY(loadServerConfig(path, &loaded, &error));
        const ServerConfig defaults;
        QCOMPARE(loaded.port, defaults.port);
        QCOMPARE(loaded.host, defaults.host);
        QCOMPARE(loaded.server_name, defaults.server_name);
    }

    void loadReadsEachKey_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("maxPlayers");
        QTest::addColumn<QString>("level");

        QTest::newRow("empty object gives defaults") << QByteArray("{}") << "0.0.0.0" << 7777 << 16 << "info";
        QTest::newRow("null host gives default")
            << QByteArray(R"({"host": null})") << "0.0.0.0" << 7777 << 16 << "info";
        QTest::newRow("empty host stays empty")
            << QByteArray(R"({"host": ""})") << "" << 7777 << 16 << "info";
        QTest::newRow("port as string")
            << QByteArray(R"({"port": "9000"})") << "0.0.0.0" << 7777 << 16 << "info";
        QTest::newRow("port with zero fraction")
            << QByteArray(R"({"port": 7000.0})") << "0.0.0.0" << 7000 << 16 << "info";
        QTest::newRow("port with fraction")
            << QByteArray(R"({"port": 7000.5})") << "0.0.0.0" << 7777 << 16 << "info";
        QTest::newRow("port beyond int range")
            << QByteArray(R"({"port": 4294967296})") << "0.0.0.0" << 7777 << 16 << "info";
        QTest::newRow("port boolean") << QByteArray(R"({"port": true})") << "0.0.0.0" << 7777 << 16 << "info";
        QTest::newRow("values out of the dialog's range kept")
            << QByteArray(R"({"port": 0, "max_players": 500, "log_verbosity": "DEBUG"})") << "0.0.0.0" << 0
            << 500 << "DEBUG";
        QTest::newRow("host array gives default")
            << QByteArray(R"({"host": [1]})") << "0.0.0.0" << 7777 << 16 << "info";
        QTest::newRow("unknown keys ignored")
            << QByteArray(R"({"extra": 1, "host": "10.0.0.5"})") << "10.0.0.5" << 7777 << 16 << "info";
    }

    void loadReadsEachKey()
    {
        QFETCH(QByteArray, json);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        writeFile(path, json);

        ServerConfig config;
        config.host = QStringLiteral("previous");
        config.port = 1;
        QString error;
        QVERIFY2(loadServerConfig(path, &config, &error), qPrintable(error));
        QTEST(config.host, "host");
        QTEST(config.port, "port");
        QTEST(config.max_players, "maxPlayers");
        QTEST(config.log_verbosity, "level");
    }

    void loadRefusesWhatIsNotAnObject_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("unterminated object") << QByteArray("{\"port\": 7777,");
        QTest::newRow("missing comma") << QByteArray("{\"a\": 1 \"b\": 2}");
        QTest::newRow("array top level") << QByteArray("[1, 2]");
    }

    void loadRefusesWhatIsNotAnObject()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        writeFile(path, content);

        // The message carries the parser's own description of the fault.
        QJsonParseError parseError;
        QJsonDocument::fromJson(content, &parseError);
        ServerConfig config;
        config.port = 1234;
        QString error;
        QVERIFY(!loadServerConfig(path, &config, &error));
        QCOMPARE(error, QStringLiteral("Invalid JSON: %1").arg(parseError.errorString()));
        QCOMPARE(config.port, 1234);
    }

    void loadReportsMissingFileAndNullRecord()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("absent.json"));
        ServerConfig config;
        QString error;
        QVERIFY(!loadServerConfig(path, &config, &error));
        QCOMPARE(error, QStringLiteral("Could not open %1").arg(path));
        QVERIFY(!loadServerConfig(path, nullptr, &error));
        QCOMPARE(error, QStringLiteral("Output config pointer is null"));
        QVERIFY(!loadServerConfig(path, &config, nullptr));
    }

    void saveDropsUnknownKeysAndRoundTripsText()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        writeFile(path, R"({"extra": true, "server_name": "Alpha"})");
        ServerConfig config;
        QVERIFY(loadServerConfig(path, &config));
        config.server_description = QStringLiteral("line one\nline two\t\"quoted\" ünïcode");
        QVERIFY(saveServerConfig(path, config));

        const QJsonObject written = QJsonDocument::fromJson(Fixtures::readFile(path)).object();
        QCOMPARE(written.keys().size(), 7);
        QVERIFY(!written.contains(QStringLiteral("extra")));
        QVERIFY(Fixtures::readFile(path).contains("line one\\nline two"));
        ServerConfig reread;
        QVERIFY(loadServerConfig(path, &reread));
        QCOMPARE(reread.server_description, config.server_description);
        QCOMPARE(reread.server_name, QStringLiteral("Alpha"));
    }

    void saveCreatesMissingDirectories()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a/b/c/kestrava-server.json"));
        QVERIFY(saveServerConfig(path, ServerConfig()));
        QCOMPARE(Fixtures::readFile(path), Fixtures::defaultSettingsFile());
    }

    void saveReportsAnUncreatableDirectory()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("plainfile")), "x");
        const QString path = dir.filePath(QStringLiteral("plainfile/sub/kestrava-server.json"));
        QString error;
        QVERIFY(!saveServerConfig(path, ServerConfig(), &error));
        QCOMPARE(error, QStringLiteral("Could not create directory for %1").arg(path));
    }

    void saveReportsAnUnopenableTarget()
    {
        // A directory where the file should be: no process, root included, can open it for writing.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrava-server.json"));
        QVERIFY(QDir().mkpath(path));
        QString error;
        QVERIFY(!saveServerConfig(path, ServerConfig(), &error));
        QCOMPARE(error, QStringLiteral("Could not write %1").arg(path));
    }

    void failedWriteLeavesTheOldFileIntact()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrava-server.json"));
        const QByteArray original = R"({"server_name": "Keep me"})";
        writeFile(path, original);

        // A file size limit makes every write past a few bytes fail, as a full disk would.
        ServerConfig config;
        config.server_description = QString(400, u'x');
        struct rlimit previous;
        QVERIFY(getrlimit(RLIMIT_FSIZE, &previous) == 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = previous;
        small.rlim_cur = 64;
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        QString error;
        const bool saved = saveServerConfig(path, config, &error);
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY(!saved);
        QCOMPARE(error, QStringLiteral("Could not write %1").arg(path));
        QCOMPARE(Fixtures::readFile(path), original);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
                 QStringList{QStringLiteral("kestrava-server.json")});
    }
};

QTEST_GUILESS_MAIN(TestServerConfig)
#include "tst_serverconfig.moc"
