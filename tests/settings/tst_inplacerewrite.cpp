// A settings file rewritten in place (its folder cannot be written, the file can): at no step does
// it hold less than its old or its new content, with the file's calls replaced by a file in memory.
#include <QtTest>

#include "settings/inplacerewrite.h"
#include "settings/serverconfig.h"
#include "support/fixtures.h"

using Fixtures::settingsOfLength;

namespace {

// A file in memory that keeps what it held after every call; `failAt` makes that call (counted
// from 1) fail without changing anything.
struct MemoryFile {
    explicit MemoryFile(const QByteArray &initial = QByteArray()) : content(initial) {}

    QByteArray content;
    QList<QByteArray> states;
    int calls = 0;
    int failAt = 0;

    bool step(const std::function<void()> &change)
    {
        if (++calls == failAt)
            return false;
        change();
        states << content;
        return true;
    }

    InPlaceFile table()
    {
        InPlaceFile file;
        file.size = [this] {
            return qint64(content.size());
        };
        file.writeFromStart = [this](const QByteArray &bytes) {
            return step([&] { content.replace(0, qMin(bytes.size(), content.size()), bytes); });
        };
        file.flush = [this] {
            return step([] {});
        };
        file.truncate = [this](qint64 length) {
            return step([&] { content.truncate(length); });
        };
        file.lastError = [] {
            return QStringLiteral("no space left");
        };
        return file;
    }
};

// What a reader finds: the same settings as `expected`, and a document it can read.
bool readsAs(const QByteArray &content, const QByteArray &expected)
{
    ServerConfig found;
    ServerConfig wanted;
    return content.trimmed() == expected.trimmed() && parseServerConfig(content, &found) &&
           parseServerConfig(expected, &wanted) && found.server_name == wanted.server_name;
}

} // namespace

class TestInPlaceRewrite : public QObject {
    Q_OBJECT

private slots:
    void lengths_data()
    {
        QTest::addColumn<int>("oldLength");
        QTest::addColumn<int>("newLength");
        QTest::newRow("new shorter") << 600 << 250;
        QTest::newRow("same length") << 250 << 250;
        QTest::newRow("new longer") << 250 << 600;
        QTest::newRow("new one byte shorter") << 251 << 250;
        QTest::newRow("old spans two pages") << 5000 << 250;
    }

    // Every state the file passes through reads as the old settings or the new ones; it ends as
    // the new bytes exactly.
    void everyStepReadsAsOldOrNew_data() { lengths_data(); }
    void everyStepReadsAsOldOrNew()
    {
        QFETCH(int, oldLength);
        QFETCH(int, newLength);
        const QByteArray before = settingsOfLength(oldLength, 'o');
        const QByteArray after = settingsOfLength(newLength, 'n');
        MemoryFile file(before);
        QString reason;
        QVERIFY(rewriteInPlace(file.table(), after, &reason));
        QCOMPARE(file.content, after);
        for (const QByteArray &state : std::as_const(file.states)) {
            QVERIFY2(state.size() >= qMin(oldLength, newLength), state.constData());
            QVERIFY2(readsAs(state, before) || readsAs(state, after), state.constData());
        }
    }

    // A call that fails leaves a file that reads as one of the two, and says why.
    void failedStepLeavesOldOrNew_data() { lengths_data(); }
    void failedStepLeavesOldOrNew()
    {
        QFETCH(int, oldLength);
        QFETCH(int, newLength);
        const QByteArray before = settingsOfLength(oldLength, 'o');
        const QByteArray after = settingsOfLength(newLength, 'n');
        for (int failAt = 1; failAt <= 4; ++failAt) {
            MemoryFile file(before);
            file.failAt = failAt;
            QString reason;
            const bool done = rewriteInPlace(file.table(), after, &reason);
            const int steps = oldLength > newLength ? 4 : 2; // write, flush[, truncate, flush]
            QCOMPARE(done, failAt > steps);
            QCOMPARE(reason, done ? QString() : QStringLiteral("no space left"));
            QVERIFY2(readsAs(file.content, before) || readsAs(file.content, after),
                     qPrintable(QStringLiteral("failed call %1: %2").arg(failAt).arg(file.content)));
        }
    }

    // An empty file (one a kill emptied before this way of saving) is simply written.
    void emptyFileIsWritten()
    {
        MemoryFile file;
        QString reason;
        const QByteArray after = settingsOfLength(250, 'n');
        QVERIFY(rewriteInPlace(file.table(), after, &reason));
        QCOMPARE(file.content, after);
    }
};

QTEST_GUILESS_MAIN(TestInPlaceRewrite)
#include "tst_inplacerewrite.moc"
