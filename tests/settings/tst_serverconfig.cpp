/*
 * Checks loading and saving of the server settings against real files in a temporary folder that
 * each test makes for itself. The load tests write chosen bytes, load them into a record that
 * already holds other values, then compare the record and the error text. The save tests compare
 * the written bytes with the default settings fixture, or load them back, and look at file modes
 * and at failures. Tests that change process-wide state, the umask or the file size limit, put it
 * back before their first check of the result, because a failed check returns from the function at
 * once.
 */
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "settings/safesave.h"
#include "settings/serverconfig.h"
#include "support/fixtures.h"

using Fixtures::writeFile;

// Qt Test runs the private slots as tests, and a slot ending in _data feeds its rows to the slot
// of the same name, which runs once per row. The two static helpers stand outside the slots
// section, so they are not run as tests.
class TestServerConfig : public QObject {
    Q_OBJECT

    static uint modeOf(const QString &path)
    {
        // Follows links, as stat does, and includes the file type bits, so callers mask with
        // 07777. A failed stat gives 0, which matches none of the modes expected here.
        struct stat status;
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? uint(status.st_mode) : 0u;
    }

    // The message box shows only the fixed text; the cause must reach the diagnostic output.
    static void expectReasonLogged(const QString &path)
    {
        // Must be called before the save: Qt Test matches the message when it arrives and fails
        // the test if it never does. The \S demands a reason after the colon, and escaping the
        // path keeps its dots from matching any character.
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(
                QStringLiteral("^Could not write %1: \\S.*$").arg(QRegularExpression::escape(path))));
    }

private slots:
    void defaultsAreWrittenByteForByte()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrava-server.json"));
        QString error;
        QVERIFY(saveServerConfig(path, ServerConfig(), &error));
        QCOMPARE(Fixtures::readFile(path), Fixtures::defaultSettingsFile());

        ServerConfig loaded;
        // A value other than the default, so the comparison below fails if the load leaves the
        // port untouched.
        loaded.port = 1;
        QVERIFY(loadServerConfig(path, &loaded, &error));
        const ServerConfig defaults;
        QCOMPARE(loaded.port, defaults.port);
        QCOMPARE(loaded.host, defaults.host);
        QCOMPARE(loaded.server_name, defaults.server_name);
    }

    // A key that is absent or of the wrong type gives the default, while a value of the right type
    // is kept as it stands, even an empty host.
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
        // Text is not converted to a number: "9000" gives the default 7777, not 9000.
        QTest::newRow("port as string")
            << QByteArray(R"({"port": "9000"})") << "0.0.0.0" << 7777 << 16 << "info";
        // Only a whole number counts as a port: 7000.0 loads as 7000, while 7000.5 is not rounded
        // or cut to 7000 but gives the default 7777.
        QTest::newRow("port with zero fraction")
            << QByteArray(R"({"port": 7000.0})") << "0.0.0.0" << 7000 << 16 << "info";
        QTest::newRow("port with fraction")
            << QByteArray(R"({"port": 7000.5})") << "0.0.0.0" << 7777 << 16 << "info";
        // 4294967296 is 2^32, which cut down to 32 bits would be 0; the expected 7777 shows that
        // it is refused instead.
        QTest::newRow("port beyond int range")
            << QByteArray(R"({"port": 4294967296})") << "0.0.0.0" << 7777 << 16 << "info";
        QTest::newRow("port boolean") << QByteArray(R"({"port": true})") << "0.0.0.0" << 7777 << 16 << "info";
        // The load does no range check, so port 0, 500 players and an upper-case level come
        // through unchanged.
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
        // Values found in no row: if a key is missing from the JSON, the record must show the
        // default, not what it held before the load.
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
        // Parsing the same bytes here gives the expected wording without fixing Qt's text in the
        // test. The array row is valid JSON, so its expected message carries the text Qt gives for
        // no error.
        QJsonDocument::fromJson(content, &parseError);
        ServerConfig config;
        // A marker that must survive: a refused load leaves the caller's record as it was.
        config.port = 1234;
        QString error;
        QVERIFY(!loadServerConfig(path, &config, &error));
        QCOMPARE(error, QStringLiteral("Invalid JSON: %1").arg(parseError.errorString()));
        QCOMPARE(config.port, 1234);
    }

    // Whatever stands in the file's place, the load ends at once with the fixed message; the
    // reason goes to the diagnostic output, naming the file. A plain file up to the bound loads.
    void loadRefusesWhatIsNotAPlainFileOfBoundedSize_data()
    {
        // An empty reason marks the row that must load; the others give the text expected after
        // the path in the logged warning.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a folder") << QStringLiteral("folder") << QStringLiteral("not a plain file");
        QTest::newRow("one byte over the bound")
            << QStringLiteral("over") << QStringLiteral("larger than 1048576 bytes");
        QTest::newRow("6 GB, sparse")
            << QStringLiteral("huge") << QStringLiteral("larger than 1048576 bytes");
        QTest::newRow("exactly the bound") << QStringLiteral("bound") << QString();
    }

    void loadRefusesWhatIsNotAPlainFileOfBoundedSize()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrava-server.json"));
        QByteArray content = R"({"server_name": "At the bound"})";
        if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else {
            // The bound is 1048576 bytes, so "over" is 1048577. The qint64 cast comes first in the
            // product because 6000000000 does not fit in a 32-bit int.
            const qint64 size = kind == QLatin1String("over")   ? kMaxSettingsFileBytes + 1
                                : kind == QLatin1String("huge") ? qint64(6) * 1000 * 1000 * 1000
                                                                : kMaxSettingsFileBytes;
            // Padded with white space (valid JSON) or extended as a sparse file (no disk used).
            if (size <= kMaxSettingsFileBytes)
                content.append(QByteArray(size - content.size(), ' '));
            writeFile(path, content);
            // For "bound" the file already has this length and nothing changes; for the larger
            // sizes the short JSON is extended to the full length.
            if (!QFile::resize(path, size))
                QSKIP("this file system cannot hold a sparse file of this size");
        }

        ServerConfig config;
        config.port = 1234;
        QString error;
        if (reason.isEmpty()) {
            QVERIFY2(loadServerConfig(path, &config, &error), qPrintable(error));
            QCOMPARE(config.server_name, QStringLiteral("At the bound"));
            return;
        }
        // Registered before the load, since the warning is emitted during it. This is an exact
        // match, not a pattern, so path and reason must both be right.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Could not open %1: %2").arg(path, reason)));
        QVERIFY(!loadServerConfig(path, &config, &error));
        QCOMPARE(error, QStringLiteral("Could not open %1").arg(path));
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
        // A null record is reported with its own message, and a null error pointer, as in the last
        // check, still gives a plain false.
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
        // Newline, tab, quotes and non-ASCII letters all need escaping or encoding, so an error in
        // either direction shows up in the comparison after the reload.
        config.server_description = QStringLiteral("line one\nline two\t\"quoted\" ünïcode");
        QVERIFY(saveServerConfig(path, config));

        const QJsonObject written = QJsonDocument::fromJson(Fixtures::readFile(path)).object();
        // The save writes the record's own seven keys and does not merge with the old file, so
        // "extra" is gone.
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
        // A plain file stands where a folder is needed, so creating the path beneath it fails
        // whatever the permissions, for root too.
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
        expectReasonLogged(path);
        QString error;
        QVERIFY(!saveServerConfig(path, ServerConfig(), &error));
        QCOMPARE(error, QStringLiteral("Could not write %1").arg(path));
    }

    void saveKeepsTheGroupBitsInASharedFolder_data()
    {
        QTest::addColumn<uint>("folderMode");
        QTest::addColumn<int>("existingMode"); // -1: no file yet
        QTest::addColumn<uint>("expectedMode");

        // Under umask 077 a new file would be 0600; a replaced one takes the old file's mode.
        QTest::newRow("shared folder, new file") << 02775u << -1 << 0660u;
        // The group's read and write bits are added only when the folder has the set-group-ID bit
        // and is group-writable: 0600 | 0060 = 0660, and 0644 | 0060 = 0664 in the next row. With
        // just one of the two, as in 0775 or 02755, the mode stays 0600.
        QTest::newRow("shared folder, replaces a private file") << 02775u << 0600 << 0660u;
        QTest::newRow("shared folder, keeps the other bits") << 02775u << 0644 << 0664u;
        QTest::newRow("group-writable folder without set-group-ID") << 0775u << 0600 << 0600u;
        QTest::newRow("set-group-ID folder the group may not write") << 02755u << -1 << 0600u;
        QTest::newRow("private folder, new file") << 0700u << -1 << 0600u;
    }

    void saveKeepsTheGroupBitsInASharedFolder()
    {
        QFETCH(uint, folderMode);
        QFETCH(int, existingMode);
        QFETCH(uint, expectedMode);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("server"));
        QVERIFY(QDir().mkpath(folder));
        // chmod sets the exact mode, while the mode given by mkpath depends on the umask.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), folderMode) == 0);
        // chmod can succeed and still drop the set-group-ID bit, so the mode is read back; without
        // the bit the shared rows would test a different case.
        if ((modeOf(folder) & 07777) != folderMode)
            QSKIP("this file system does not keep the set-group-ID bit on a folder");
        const QString path = folder + QStringLiteral("/kestrava-server.json");
        if (existingMode >= 0) {
            writeFile(path, "{}");
            QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(existingMode)) == 0);
        }

        // The umask belongs to the whole process. It is set after the folder and old file are
        // ready and restored before the checks, so a failure here cannot affect later tests.
        const mode_t previousUmask = ::umask(077);
        QString error;
        const bool saved = saveServerConfig(path, ServerConfig(), &error);
        ::umask(previousUmask);

        QVERIFY2(saved, qPrintable(error));
        QCOMPARE(modeOf(path) & 07777, expectedMode);
        QCOMPARE(Fixtures::readFile(path), Fixtures::defaultSettingsFile());
    }

    void failedWriteLeavesTheOldFileIntact()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrava-server.json"));
        const QByteArray original = R"({"server_name": "Keep me"})";
        writeFile(path, original);

        // A file size limit makes every write past a few bytes fail, as a full disk would.
        ServerConfig config;
        // 400 characters make the settings longer than the 64-byte limit set below, so the write
        // cannot complete.
        config.server_description = QString(400, u'x');
        struct rlimit previous;
        QVERIFY(getrlimit(RLIMIT_FSIZE, &previous) == 0);
        // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the
        // write fail with an error that the save can report.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = previous;
        // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
        // without privileges.
        small.rlim_cur = 64;
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        expectReasonLogged(path);
        QString error;
        // The result is held until limit and handler are restored; a check made earlier could
        // return with the limit still in force for the tests that follow.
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

// Provides a main without a GUI application, so no display is needed. The moc file is included
// below because the Q_OBJECT class is declared in a source file, not a header.
QTEST_GUILESS_MAIN(TestServerConfig)
#include "tst_serverconfig.moc"
