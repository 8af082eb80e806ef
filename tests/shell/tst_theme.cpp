#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "shell/mainwindow.h"
#include "shell/theme.h"
#include "support/fixtures.h"
#include "support/serverfolderwindow.h"
#include "support/windowprobe.h"

namespace {

QColor pixelAt(QWidget *widget, QPoint point)
{
    return widget->grab().toImage().pixelColor(point * widget->devicePixelRatioF());
}

// Inside the widget but clear of its text and border.
QPoint backgroundPoint(QWidget *widget)
{
    return QPoint(4, widget->height() / 2);
}

} // namespace

class TestTheme : public QObject {
    Q_OBJECT

private slots:
    void paletteAndStyleAreInstalled()
    {
        ServerFolderWindow fixture;
        QCOMPARE(qApp->styleSheet(), applicationStyleSheet());
        // Beneath the style sheet lies the named style.
        qApp->setStyleSheet(QString());
        QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        const QPalette palette = QApplication::palette();
        QCOMPARE(palette.color(QPalette::Active, QPalette::Window), QColor("#f3f3f3"));
        QCOMPARE(palette.color(QPalette::Inactive, QPalette::AlternateBase), QColor("#f7f7f7"));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Highlight), QColor("#cce4f7"));
        QCOMPARE(palette.color(QPalette::Active, QPalette::PlaceholderText), QColor("#444444"));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Link), QColor("#3b79b7"));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Text), QColor("#1f1f1f"));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::Text), QColor("#999999"));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::ButtonText), QColor("#999999"));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::Base), QColor("#ffffff"));
    }

    void styleSheetHoldsItsRulesInOrder()
    {
        const QString sheet = applicationStyleSheet();
        QRegularExpression rule(QStringLiteral("^(.+?) \\{ .* \\}$"), QRegularExpression::MultilineOption);
        QStringList selectors;
        for (auto it = rule.globalMatch(sheet); it.hasNext();)
            selectors << it.next().captured(1);
        QCOMPARE(selectors.size(), 40);
        QCOMPARE(selectors.first(), QStringLiteral("*"));
        QCOMPARE(selectors.at(11), QStringLiteral("QLabel#statusDot"));
        QCOMPARE(selectors.at(12), QStringLiteral("QLabel#statusDot[running=\"true\"]"));
        QCOMPARE(selectors.last(), QStringLiteral("QDialogButtonBox QPushButton"));
    }

    void windowIsDrawnInTheThemeColours()
    {
        ServerFolderWindow fixture(
            ServerFolderWindow::scripted(QJsonArray{QJsonArray{"out", "ready\n"}, QJsonArray{"wait"}}));
        MainWindow &window = fixture.window();
        WindowProbe &probe = fixture.probe();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        saveScreenshot(&window, QStringLiteral("stopped.png"));

        QLabel *dot = probe.label("statusDot");
        QCOMPARE(pixelAt(dot, QPoint(5, 5)), QColor("#cc4444"));
        QCOMPARE(pixelAt(probe.startButton(), backgroundPoint(probe.startButton())), QColor("#2e8b4e"));
        QCOMPARE(pixelAt(probe.stopButton(), backgroundPoint(probe.stopButton())), QColor("#d0a0a0"));
        QCOMPARE(pixelAt(window.findChild<QFrame *>(QStringLiteral("toolBar")), QPoint(300, 3)),
                 QColor("#e8e8e8"));
        QCOMPARE(pixelAt(window.findChild<QFrame *>(QStringLiteral("statusStrip")), QPoint(900, 3)),
                 QColor("#ececec"));

        probe.click(probe.startButton());
        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(QStringLiteral("ready")),
                                 Fixtures::kProcessWaitMs);
        QCOMPARE(pixelAt(dot, QPoint(5, 5)), QColor("#2e8b4e"));
        QCOMPARE(pixelAt(probe.startButton(), backgroundPoint(probe.startButton())), QColor("#9cbcab"));
        QCOMPARE(pixelAt(probe.stopButton(), backgroundPoint(probe.stopButton())), QColor("#cc4444"));

        emit probe.serverProcess()->clientsUpdated(QJsonArray{
            QJsonObject{
                {"player_id", 1}, {"address", "10.0.0.1:5000"}, {"label", "alpha"}, {"connected_at", 0}},
            QJsonObject{
                {"player_id", 2}, {"address", "10.0.0.2:5000"}, {"label", "bravo"}, {"connected_at", 0}}});
        QTableWidget *table = probe.table();
        const int x = table->viewport()->width() - 3;
        const QColor first = pixelAt(table->viewport(), QPoint(x, table->rowViewportPosition(0) + 2));
        const QColor second = pixelAt(table->viewport(), QPoint(x, table->rowViewportPosition(1) + 2));
        QCOMPARE(first, QColor("#ffffff"));
        QCOMPARE(second, QColor("#f7f7f7"));
        saveScreenshot(&window, QStringLiteral("running.png"));
        window.close();
    }

private:
    // Screenshots are kept as test artefacts in the build tree, for a person to look at.
    static void saveScreenshot(QWidget *window, const QString &name)
    {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
        QDir().mkpath(dir);
        window->grab().save(dir + u'/' + name);
    }
};

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
