#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

#include "serverctl/serverprocess.h"
#include "settings/configdialog.h"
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

// Pixels dark enough to be an arrow or text in `area` (widget coordinates) of the widget's image.
int darkPixels(QWidget *widget, QRect area)
{
    const QImage image = widget->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const QRect pixels(area.topLeft() * ratio, area.size() * ratio);
    int count = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            count += qMax(colour.red(), qMax(colour.green(), colour.blue())) < 0x80;
        }
    }
    return count;
}

// The right-hand end of a spin box or combo box, where its buttons sit, clear of the text.
QRect buttonArea(QWidget *box, int top, int bottom)
{
    return QRect(QPoint(box->width() - 18, top), QPoint(box->width() - 3, bottom));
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
        const QStringList designed = {
            "*",
            "QMainWindow, QDialog, QInputDialog, QMessageBox",
            "QLabel",
            "QStatusBar",
            "QStatusBar QLabel",
            "QFrame#toolBar",
            "QFrame#statusStrip",
            "QFrame#statusStrip QLabel",
            "QFrame#pane",
            "QLabel#serverNameLabel",
            "QLabel#statusText",
            "QLabel#statusDot",
            "QLabel#statusDot[running=\"true\"]",
            "QLabel#paneHeader",
            "QLabel#statLabel",
            "QInputDialog QLabel, QMessageBox QLabel",
            "QPushButton",
            "QPushButton:hover",
            "QPushButton:pressed",
            "QPushButton:disabled",
            "QPushButton#startButton",
            "QPushButton#startButton:hover",
            "QPushButton#startButton:pressed",
            "QPushButton#startButton:disabled",
            "QPushButton#stopButton",
            "QPushButton#stopButton:hover",
            "QPushButton#stopButton:pressed",
            "QPushButton#stopButton:disabled",
            "QTableWidget",
            "QTableWidget::item",
            "QHeaderView::section",
            "QTextEdit",
            "QSplitter::handle:vertical",
            "QSplitter::handle:vertical:hover",
            "QLineEdit, QPlainTextEdit, QSpinBox, QComboBox",
            "QLineEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QComboBox:focus",
            "QComboBox::drop-down",
            "QComboBox QAbstractItemView",
            "QSpinBox::up-button, QSpinBox::down-button",
            "QDialogButtonBox QPushButton",
        };
        QCOMPARE(selectors.mid(0, 40), designed);
        // What follows the designed rules draws the arrows of spin boxes and drop-down lists
        // (sub-controls) and the focus of a focused widget: no earlier rule for a whole widget at
        // rest is overridden.
        QVERIFY(selectors.size() > 40);
        for (const QString &selector : selectors.mid(40)) {
            for (const QString &part : selector.split(QStringLiteral(", "))) {
                QVERIFY2(part.startsWith(QLatin1String("QSpinBox::")) ||
                             part.startsWith(QLatin1String("QComboBox::")) ||
                             part.endsWith(QLatin1String(":focus")),
                         qPrintable(part));
            }
        }
        QVERIFY(sheet.contains(QLatin1String("QSpinBox::up-arrow {")));
        QVERIFY(sheet.contains(QLatin1String("QSpinBox::down-arrow {")));
        QVERIFY(sheet.contains(QLatin1String("QComboBox::down-arrow {")));
    }

    // Every image the sheet names is compiled in and drawn in one of the theme's greys.
    void styleSheetImagesAreInTheResources()
    {
        const QRegularExpression url(QStringLiteral("url\\((:/[^)]+)\\)"));
        QStringList images;
        for (auto it = url.globalMatch(applicationStyleSheet()); it.hasNext();)
            images << it.next().captured(1);
        QVERIFY(images.size() >= 4);
        for (const QString &path : images) {
            const QImage image(path);
            QVERIFY2(!image.isNull(), qPrintable(path));
            QCOMPARE(image.size(), QSize(9, 5));
            const QColor grey(path.contains(QLatin1String("disabled")) ? "#999999" : "#444444");
            int opaque = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    if (pixel.alpha() == 0)
                        continue;
                    QCOMPARE(pixel.rgb(), grey.rgb());
                    opaque += pixel.alpha() == 255;
                }
            }
            QVERIFY2(opaque >= 10, qPrintable(path));
            QVERIFY2(QFile::exists(QString(path).replace(QLatin1String(".png"), QLatin1String("@2x.png"))),
                     qPrintable(path));
        }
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

    // The styled frames of spin boxes and drop-down lists must still show their arrows.
    void spinAndComboBoxesShowTheirArrows()
    {
        QTemporaryDir dir;
        Fixtures::ScopedSearchStart search(
            dir.path());   // no server folder: nothing of the developer's is read
        MainWindow window; // installs the theme
        ConfigDialog dialog(dir.filePath(QStringLiteral("k.json")));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        saveScreenshot(&dialog, QStringLiteral("settings-dialog.png"));

        for (const char *name : {"portSpin", "adminPortSpin", "maxPlayersSpin"}) {
            auto *spin = dialog.findChild<QSpinBox *>(QString::fromLatin1(name));
            const int middle = spin->height() / 2;
            QVERIFY2(darkPixels(spin, buttonArea(spin, 2, middle - 1)) >= 6, name);
            QVERIFY2(darkPixels(spin, buttonArea(spin, middle, spin->height() - 3)) >= 6, name);
        }
        auto *combo = dialog.findChild<QComboBox *>(QStringLiteral("logLevelCombo"));
        QVERIFY(darkPixels(combo, buttonArea(combo, 2, combo->height() - 3)) >= 6);

        // At its limit the spin box draws the arrow that can no longer step in a lighter grey.
        auto *players = dialog.findChild<QSpinBox *>(QStringLiteral("maxPlayersSpin"));
        players->setValue(players->maximum());
        const int middle = players->height() / 2;
        QCOMPARE(darkPixels(players, buttonArea(players, 2, middle - 1)), 0);
        QVERIFY(darkPixels(players, buttonArea(players, middle, players->height() - 3)) >= 6);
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
