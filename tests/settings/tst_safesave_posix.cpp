// The settings save in a folder that other accounts may write: a link found there is replaced,
// never written through, unless it lies where only root or this account could have put it.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings/inplacerewrite.h"
#include "settings/safesave.h"
#include "settings/serverconfig.h"
#include "support/fixtures.h"

using Fixtures::readFile;
using Fixtures::settingsOfLength;
using Fixtures::writeFile;

namespace {

const QByteArray kPrivateContent = "another account's private file\n";

uint modeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? uint(status.st_mode) : 0u;
}

bool isLink(const QString &path)
{
    return S_ISLNK(modeOf(path));
}

bool makeFolder(const QString &path, mode_t mode)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool makeLink(const QString &target, const QString &link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

bool makeOlder(const QString &path, int seconds)
{
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    return ::lutimes(QFile::encodeName(path).constData(), times) == 0;
}

QStringList entriesOf(const QString &folder)
{
    QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    entries.sort();
    return entries;
}

// The file's system calls, with the process killed just before the call numbered `killAt`
// (counted from 1 over writing, flushing and truncating).
InPlaceFile killedAt(int descriptor, int killAt)
{
    InPlaceFile calls = InPlaceFile::platformCalls(descriptor);
    auto count = std::make_shared<int>(0);
    const auto killHere = [count, killAt] {
        if (++*count == killAt)
            ::raise(SIGKILL);
    };
    const auto write = calls.writeFromStart;
    const auto flush = calls.flush;
    const auto truncate = calls.truncate;
    calls.writeFromStart = [=](const QByteArray &bytes) {
        return killHere(), write(bytes);
    };
    calls.flush = [=] {
        return killHere(), flush();
    };
    calls.truncate = [=](qint64 length) {
        return killHere(), truncate(length);
    };
    return calls;
}

// Rewrites the file at `path` in place in a child process killed at `killAt`; true when the
// child ended as told (killed, or done when the kill comes after the last call).
bool rewriteInChild(const QString &path, const QByteArray &bytes, int killAt)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int descriptor = ::open(QFile::encodeName(path).constData(), O_WRONLY);
        QString reason;
        ::_exit(descriptor >= 0 && rewriteInPlace(killedAt(descriptor, killAt), bytes, &reason) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return false;
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

class TestSafeSave : public QObject {
    Q_OBJECT

private slots:
    // A link in a folder that others may write (the data folder) is replaced by the settings
    // file; the file it named keeps its content and its mode.
    void plantedLinkIsReplaced_data()
    {
        QTest::addColumn<uint>("folderMode");
        QTest::addColumn<bool>("relative");
        QTest::newRow("shared data folder") << 02770u << false;
        QTest::newRow("group-writable folder, relative link") << 0775u << true;
        QTest::newRow("world-writable folder") << 0777u << false;
    }
    void plantedLinkIsReplaced()
    {
        QFETCH(uint, folderMode);
        QFETCH(bool, relative);
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("data"));
        const QString secret = dir.filePath(QStringLiteral("private/secret.json"));
        writeFile(secret, kPrivateContent);
        QVERIFY(::chmod(QFile::encodeName(secret).constData(), 0600) == 0);
        QVERIFY(makeFolder(data, folderMode));
        if ((modeOf(data) & 07777) != folderMode)
            QSKIP("this file system does not keep the folder's mode bits");
        const QString path = data + QStringLiteral("/kestrava-server.json");
        QVERIFY(makeLink(relative ? QStringLiteral("../private/secret.json") : secret, path));

        QString error;
        QVERIFY2(saveServerConfig(path, ServerConfig(), &error), qPrintable(error));

        QVERIFY(!isLink(path));
        QCOMPARE(readFile(path), Fixtures::defaultSettingsFile());
        QCOMPARE(readFile(secret), kPrivateContent);
        QCOMPARE(modeOf(secret) & 07777, 0600u);
        QCOMPARE(QDir(data).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("kestrava-server.json")});
    }

    // The shared install's own links: in a folder only their owner may write, they lead to the
    // data folder, where the file is replaced (a link planted there included) and the link stays.
    void trustedLinkLeadsToTheDataFolder_data()
    {
        QTest::addColumn<QString>("existing"); // in the data folder: "", "file" or "link"
        QTest::newRow("no file yet") << QString();
        QTest::newRow("a file") << QStringLiteral("file");
        QTest::newRow("a link planted there") << QStringLiteral("link");
    }
    void trustedLinkLeadsToTheDataFolder()
    {
        QFETCH(QString, existing);
        QTemporaryDir dir;
        const QString server = dir.filePath(QStringLiteral("server"));
        const QString data = dir.filePath(QStringLiteral("data"));
        const QString secret = dir.filePath(QStringLiteral("secret.json"));
        writeFile(secret, kPrivateContent);
        QVERIFY(makeFolder(data, 02770));
        const QString stored = data + QStringLiteral("/kestrava-server.json");
        if (existing == QLatin1String("file"))
            writeFile(stored, "{}");
        else if (existing == QLatin1String("link"))
            QVERIFY(makeLink(secret, stored));
        QVERIFY(makeFolder(server, 0755));
        const QString path = server + QStringLiteral("/kestrava-server.json");
        QVERIFY(makeLink(stored, path));

        QString error;
        QVERIFY2(saveServerConfig(path, ServerConfig(), &error), qPrintable(error));

        QVERIFY(isLink(path));
        QVERIFY(!isLink(stored));
        QCOMPARE(readFile(stored), Fixtures::defaultSettingsFile());
        QCOMPARE(readFile(secret), kPrivateContent);
        QCOMPARE(modeOf(stored) & 0060, 0060u);
    }

    void trustedLinkIntoAMissingFolderIsRefused()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrava-server.json"));
        const QString missing = dir.filePath(QStringLiteral("gone/kestrava-server.json"));
        QVERIFY(makeLink(missing, path));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Could not write .*link %1 leads to %2")
                                                    .arg(QRegularExpression::escape(path),
                                                         QRegularExpression::escape(missing))));
        QString error;
        QVERIFY(!saveServerConfig(path, ServerConfig(), &error));
        QCOMPARE(error, QStringLiteral("Could not write %1").arg(path));
        QVERIFY(isLink(path));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("gone"))));
    }

    // The load finds the file as the save does: through the install's own link, never through a
    // link that another account could have put where that leads, nor through one in a shared
    // folder. Such a link gives no values; the record stays as it was.
    void loadTakesNoValuesThroughAnotherAccountsLink_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("loads");
        QTest::newRow("the install's link to a plain file") << QStringLiteral("trusted-to-file") << true;
        QTest::newRow("a link planted where the install's link leads")
            << QStringLiteral("trusted-to-link") << false;
        QTest::newRow("a link planted in a shared folder") << QStringLiteral("shared-link") << false;
    }
    void loadTakesNoValuesThroughAnotherAccountsLink()
    {
        QFETCH(QString, layout);
        QFETCH(bool, loads);
        QTemporaryDir dir;
        const QString server = dir.filePath(QStringLiteral("server"));
        const QString data = dir.filePath(QStringLiteral("data"));
        const QString secret = dir.filePath(QStringLiteral("private/secret.json"));
        writeFile(secret, R"({"server_name": "private", "port": 4242})");
        QVERIFY(makeFolder(server, 0755));
        QVERIFY(makeFolder(data, 02770));
        const QString stored = data + QStringLiteral("/kestrava-server.json");
        QString path = server + QStringLiteral("/kestrava-server.json");
        if (layout == QLatin1String("shared-link")) {
            path = stored;
            QVERIFY(makeLink(secret, stored));
        } else {
            QVERIFY(makeLink(stored, path));
            if (layout == QLatin1String("trusted-to-file"))
                writeFile(stored, R"({"server_name": "shared", "port": 4343})");
            else
                QVERIFY(makeLink(secret, stored));
        }

        ServerConfig config;
        config.port = 1234;
        QString error;
        if (!loads)
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("is a link, which is not followed")));
        QCOMPARE(loadServerConfig(path, &config, &error), loads);
        if (loads) {
            QCOMPARE(config.server_name, QStringLiteral("shared"));
            return;
        }
        QCOMPARE(error, QStringLiteral("Could not open %1").arg(path));
        QCOMPARE(config.port, 1234);
        QCOMPARE(config.server_name, ServerConfig().server_name);
    }

    // A named pipe in the file's place: the load returns at once instead of waiting for a writer.
    void loadRefusesANamedPipeWithoutWaiting()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrava-server.json"));
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0666) == 0);
        QByteArray bytes;
        QString reason;
        QVERIFY(!readFileContents(path, kMaxSettingsFileBytes, &bytes, &reason));
        QCOMPARE(reason, QStringLiteral("not a plain file"));
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Could not open %1: not a plain file").arg(path)));
        ServerConfig config;
        QString error;
        QVERIFY(!loadServerConfig(path, &config, &error));
        QCOMPARE(error, QStringLiteral("Could not open %1").arg(path));
    }

    // A save killed half-way leaves its temporary file; the next save removes those of its own
    // name that are over a minute old, and nothing else.
    void saveRemovesItsAbandonedTemporaryFiles()
    {
        QTemporaryDir dir;
        const QString folder = dir.path();
        const QString path = folder + QStringLiteral("/kestrava-server.json");
        const QString abandoned = QStringLiteral(".kestrava-server.json.9f3c0a1b2d4e5f60.tmp");
        const QString fresh = QStringLiteral(".kestrava-server.json.1a2b.tmp");
        const QStringList keptOld = {
            QStringLiteral(".kestrava-server.json.not-hex.tmp"),           // not a name the save makes
            QStringLiteral(".kestrava-bans.json.9f3c0a1b.tmp"),            // another file's
            QStringLiteral(".kestrava-server.json.abc.tmp.keep"),          // a longer name
            QStringLiteral(".kestrava-server.json.12345678901234567.tmp"), // too long a tag
        };
        const QString oldFolder = QStringLiteral(".kestrava-server.json.ab.tmp");
        const QString oldLink = QStringLiteral(".kestrava-server.json.cd.tmp");
        for (const QString &name : QStringList{abandoned, fresh} + keptOld)
            writeFile(folder + u'/' + name, "{");
        QVERIFY(QDir(folder).mkdir(oldFolder));
        const QString secret = dir.filePath(QStringLiteral("secret"));
        writeFile(secret, kPrivateContent);
        QVERIFY(makeLink(secret, folder + u'/' + oldLink));
        for (const QString &name : QStringList{abandoned, oldFolder, oldLink} + keptOld)
            QVERIFY(makeOlder(folder + u'/' + name, 120));

        QString error;
        QVERIFY2(saveServerConfig(path, ServerConfig(), &error), qPrintable(error));

        QStringList expected = QStringList{QStringLiteral("kestrava-server.json"), QStringLiteral("secret"),
                                           fresh, oldFolder, oldLink} +
                               keptOld;
        expected.sort();
        QCOMPARE(entriesOf(folder), expected);
        QCOMPARE(readFile(secret), kPrivateContent);
    }

    // A kill at any step of an in-place rewrite leaves the old content, or the new one (padded
    // with spaces to the old length until the file is cut), never less: the file reads as one of
    // the two. The real system calls, on a real file, in a process that is killed.
    void killDuringInPlaceRewrite_data()
    {
        QTest::addColumn<int>("oldLength");
        QTest::addColumn<int>("newLength");
        QTest::addColumn<int>("killAt"); // 1 write, 2 flush, 3 truncate, 4 flush; 5: no kill
        const QList<QPair<int, int>> lengths{{600, 250}, {251, 250}, {250, 250}, {250, 600}, {5000, 250}};
        for (const auto &[oldLength, newLength] : lengths) {
            for (int killAt = 1; killAt <= 5; ++killAt) {
                QTest::addRow("%d bytes to %d, kill before call %d", oldLength, newLength, killAt)
                    << oldLength << newLength << killAt;
            }
        }
    }
    void killDuringInPlaceRewrite()
    {
        QFETCH(int, oldLength);
        QFETCH(int, newLength);
        QFETCH(int, killAt);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrava-server.json"));
        const QByteArray before = settingsOfLength(oldLength, 'o');
        const QByteArray after = settingsOfLength(newLength, 'n');
        writeFile(path, before);

        QVERIFY(rewriteInChild(path, after, killAt));

        const QByteArray padded = after + QByteArray(qMax(oldLength - newLength, 0), ' ');
        const QByteArray expected = killAt == 1 ? before : killAt <= 3 ? padded : after;
        QCOMPARE(readFile(path), expected);
        ServerConfig config;
        QString error;
        QVERIFY2(parseServerConfig(readFile(path), &config, &error), qPrintable(error));
        QCOMPARE(config.server_name.at(0), QLatin1Char(killAt == 1 ? 'o' : 'n'));
    }

    // Where the folder cannot be written but the file can, the file is rewritten in place; a link
    // there is refused. Permissions do not hold root back, so these run as another account only.
    void folderThatCannotBeWritten_data()
    {
        QTest::addColumn<bool>("link");
        QTest::addColumn<uint>("folderMode");
        // 0575: the group may write the folder, its owner (this account) may not; a link there
        // could be anyone's, so it is not followed.
        QTest::newRow("a writable file is rewritten in place") << false << 0555u;
        QTest::newRow("a link is refused") << true << 0575u;
    }
    void folderThatCannotBeWritten()
    {
        QFETCH(bool, link);
        QFETCH(uint, folderMode);
        if (::geteuid() == 0)
            QSKIP("run as root, which may write any folder: the in-place road is never taken");
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("locked"));
        const QString secret = dir.filePath(QStringLiteral("secret.json"));
        writeFile(secret, kPrivateContent);
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/kestrava-server.json");
        if (link)
            QVERIFY(makeLink(secret, path));
        else
            writeFile(path, "{}");
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), folderMode) == 0);
        if (link)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is a link")));

        QString error;
        const bool saved = saveServerConfig(path, ServerConfig(), &error);
        ::chmod(QFile::encodeName(folder).constData(), 0755);

        QCOMPARE(saved, !link);
        QCOMPARE(readFile(secret), kPrivateContent);
        if (!link)
            QCOMPARE(readFile(path), Fixtures::defaultSettingsFile());
    }
};

QTEST_GUILESS_MAIN(TestSafeSave)
#include "tst_safesave_posix.moc"
