/*
 * Checks the application's look at two levels: the text of the style sheet, rule by rule, and the
 * pixels that real widgets draw with it. The text tests call applicationStyleSheet() directly and
 * need no window. The drawing tests first create a main window, which installs the theme for the
 * whole application, then grab widgets into images and sample them through the helpers below.
 * Style sheet and palette belong to the application, so they outlive the window of a single test.
 */
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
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

// Takes the point in widget coordinates. The grabbed image is in device pixels, so the point is
// scaled: at a ratio of 2, (5, 5) reads image pixel (10, 10). The grab includes child widgets, so
// the point has to be clear of them to show the widget's own background.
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
    // Position and size are both scaled, so the count grows with the device pixel ratio and
    // callers should compare it with a lower bound or with zero. The area must lie inside the
    // widget: a pixel outside the image reads as an invalid colour with zero channels, which would
    // count as dark.
    const QRect pixels(area.topLeft() * ratio, area.size() * ratio);
    int count = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            // The brightest channel decides, so a strong colour is not taken for dark. The arrow
            // grey #444444 (68) is below 128 and counts, while the disabled grey #999999 (153)
            // does not. The tests for arrows depend on that gap.
            count += qMax(colour.red(), qMax(colour.green(), colour.blue())) < 0x80;
        }
    }
    return count;
}

// The right-hand end of a spin box or combo box, where its buttons sit, clear of the text.
QRect buttonArea(QWidget *box, int top, int bottom)
{
    // Both corners are inclusive: for a box 100 wide this covers columns 82 to 97, sixteen in all,
    // and leaves the last two columns out so that the border is not counted.
    return QRect(QPoint(box->width() - 18, top), QPoint(box->width() - 3, bottom));
}

} // namespace

class TestTheme : public QObject {
    Q_OBJECT

private slots:
    void paletteAndStyleAreInstalled()
    {
        ServerFolderWindow fixture;
        // Has to come before the sheet is cleared below. Clearing it affects the whole application
        // and is not undone here, so a test that draws widgets must create a main window of its
        // own.
        QCOMPARE(qApp->styleSheet(), applicationStyleSheet());
        // Beneath the style sheet lies the named style.
        qApp->setStyleSheet(QString());
        QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        const QPalette palette = QApplication::palette();
        QCOMPARE(palette.color(QPalette::Active, QPalette::Window), QColor("#f3f3f3"));
        // The colour groups are stored separately, so the inactive group is sampled as well: a
        // colour set for the active group alone would change when the window loses focus.
        QCOMPARE(palette.color(QPalette::Inactive, QPalette::AlternateBase), QColor("#f7f7f7"));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Highlight), QColor("#cce4f7"));
        QCOMPARE(palette.color(QPalette::Active, QPalette::PlaceholderText), QColor("#444444"));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Link), QColor("#3b79b7"));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Text), QColor("#1f1f1f"));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::Text), QColor("#999999"));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::ButtonText), QColor("#999999"));
        // In the disabled state the text turns grey but the field behind it stays white.
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::Base), QColor("#ffffff"));
    }

    void styleSheetHoldsItsRulesInOrder()
    {
        const QString sheet = applicationStyleSheet();
        // Captures the selector, as in "QLabel" from "QLabel { color: #1f1f1f; ... }". The
        // multiline option makes ^ and $ match at each line, and the dot does not cross a line
        // break, so a rule has to sit on one line. Lines of another shape are passed over here;
        // styleSheetHoldsOnlyRulesAndColours() rejects those.
        QRegularExpression rule(QStringLiteral("^(.+?) \\{ .* \\}$"), QRegularExpression::MultilineOption);
        QStringList selectors;
        for (auto it = rule.globalMatch(sheet); it.hasNext();)
            selectors << it.next().captured(1);
        // The order is part of the design, because between rules of equal weight the later one
        // wins. A pressed button is normally hovered too, so QPushButton:pressed has to follow
        // QPushButton:hover or its colour would not show.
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
            "QPlainTextEdit#logView",
            "QSplitter::handle:vertical",
            "QSplitter::handle:vertical:hover",
            "QLineEdit, QPlainTextEdit, QSpinBox, QComboBox",
            "QLineEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QComboBox:focus",
            "QComboBox::drop-down",
            "QComboBox QAbstractItemView",
            "QSpinBox::up-button, QSpinBox::down-button",
            "QDialogButtonBox QPushButton",
            "ConfigDialog QLabel#pathLabel",
            "ConfigDialog QLabel#applyNoteLabel",
        };
        // The 42 here and below is the length of the list above. Adding or removing a designed
        // rule means changing these numbers together with the rows of
        // styleSheetStartsWithTheDesignedRules_data().
        QCOMPARE(selectors.mid(0, 42), designed);
        // What follows the designed rules draws the arrows of spin boxes and drop-down lists
        // (sub-controls) and the focus of a focused widget: no earlier rule for a whole widget at
        // rest is overridden. The one rule for the table at rest only adds a pixel of padding inside
        // its border, so that its focus ring has room (its colours stay as designed).
        QVERIFY(selectors.size() > 42);
        for (const QString &selector : selectors.mid(42)) {
            // Each member of a grouped selector is judged by itself, so that a rule for a plain
            // widget cannot slip in beside an allowed one: "QSpinBox:focus, QLineEdit" would fail
            // on its second part.
            for (const QString &part : selector.split(QStringLiteral(", "))) {
                QVERIFY2(part.startsWith(QLatin1String("QSpinBox::")) ||
                             part.startsWith(QLatin1String("QComboBox::")) ||
                             part.endsWith(QLatin1String(":focus")) ||
                             part == QLatin1String("QTableWidget:!focus"),
                         qPrintable(part));
            }
        }
        // The loop above only limits what may be added; these checks demand the arrows. The " {"
        // after each name asks for the rule without a state, so a variant such as ":disabled"
        // would not be enough.
        QVERIFY(sheet.contains(QLatin1String("QSpinBox::up-arrow {")));
        QVERIFY(sheet.contains(QLatin1String("QSpinBox::down-arrow {")));
        QVERIFY(sheet.contains(QLatin1String("QComboBox::down-arrow {")));
    }

    // The sheet as applied: the 42 designed rules first, in their order, colours filled in as
    // written, with nothing of the resource's comments or colour names left over.
    void styleSheetStartsWithTheDesignedRules_data()
    {
        // The index counts from 0 and the row names from 1, so the row named "13 ..." carries
        // index 12. The rule text must match character by character, including spaces and the
        // final semicolon.
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("rule");
        QTest::newRow("1 *")
            << 0
            << QStringLiteral(
                   R"(* { font-family: "Segoe UI", "Segoe UI Variable", sans-serif; font-size: 12px; })");
        QTest::newRow("2 QMainWindow, QDialog, QInputDialog, QMessageBox")
            << 1
            << QStringLiteral(
                   R"(QMainWindow, QDialog, QInputDialog, QMessageBox { background-color: #f3f3f3; color: #1f1f1f; })");
        QTest::newRow("3 QLabel") << 2
                                  << QStringLiteral(
                                         R"(QLabel { color: #1f1f1f; background-color: transparent; })");
        QTest::newRow("4 QStatusBar")
            << 3
            << QStringLiteral(
                   R"(QStatusBar { background-color: #e8e8e8; color: #444444; border-top: 1px solid #c8c8c8; })");
        QTest::newRow("5 QStatusBar QLabel")
            << 4 << QStringLiteral(R"(QStatusBar QLabel { color: #444444; })");
        QTest::newRow("6 QFrame#toolBar")
            << 5
            << QStringLiteral(
                   R"(QFrame#toolBar { background-color: #e8e8e8; border-bottom: 1px solid #c0c0c0; })");
        QTest::newRow("7 QFrame#statusStrip")
            << 6
            << QStringLiteral(
                   R"(QFrame#statusStrip { background-color: #ececec; border-bottom: 1px solid #d0d0d0; })");
        QTest::newRow("8 QFrame#statusStrip QLabel")
            << 7 << QStringLiteral(R"(QFrame#statusStrip QLabel { color: #1f1f1f; })");
        QTest::newRow("9 QFrame#pane")
            << 8 << QStringLiteral(R"(QFrame#pane { background-color: #f3f3f3; border: none; })");
        QTest::newRow("10 QLabel#serverNameLabel")
            << 9
            << QStringLiteral(
                   R"(QLabel#serverNameLabel { color: #1f1f1f; font-weight: 600; font-size: 13px; })");
        QTest::newRow("11 QLabel#statusText")
            << 10
            << QStringLiteral(R"(QLabel#statusText { color: #444444; font-weight: 600; min-width: 56px; })");
        QTest::newRow("12 QLabel#statusDot")
            << 11
            << QStringLiteral(
                   R"(QLabel#statusDot { background-color: #c44; border: 1px solid #a33; border-radius: 5px; color: transparent; })");
        // Sets only background and border. The rounding and the transparent text still come from
        // the plain statusDot rule, while the attribute selector gives this rule the greater
        // weight when both apply.
        QTest::newRow("13 QLabel#statusDot[running=true]")
            << 12
            << QStringLiteral(
                   R"(QLabel#statusDot[running="true"] { background-color: #2e8b4e; border: 1px solid #246b3c; })");
        QTest::newRow("14 QLabel#paneHeader")
            << 13
            << QStringLiteral(R"(QLabel#paneHeader { color: #444444; font-weight: 600; font-size: 11px; })");
        QTest::newRow("15 QLabel#statLabel")
            << 14
            << QStringLiteral(
                   R"(QLabel#statLabel { color: #1f1f1f; font-family: "Consolas", "Cascadia Mono", monospace; font-size: 11px; })");
        QTest::newRow("16 QInputDialog QLabel, QMessageBox QLabel")
            << 15
            << QStringLiteral(
                   R"(QInputDialog QLabel, QMessageBox QLabel { color: #1f1f1f; background-color: transparent; })");
        QTest::newRow("17 QPushButton")
            << 16
            << QStringLiteral(
                   R"(QPushButton { background-color: #ffffff; color: #1f1f1f; border: 1px solid #adadad; border-radius: 2px; padding: 4px 10px; min-height: 24px; })");
        QTest::newRow("18 QPushButton:hover")
            << 17
            << QStringLiteral(R"(QPushButton:hover { background-color: #eef5fc; border-color: #7aa7d4; })");
        QTest::newRow("19 QPushButton:pressed")
            << 18 << QStringLiteral(R"(QPushButton:pressed { background-color: #dceaf8; })");
        QTest::newRow("20 QPushButton:disabled")
            << 19
            << QStringLiteral(
                   R"(QPushButton:disabled { color: #999999; background-color: #f0f0f0; border-color: #d0d0d0; })");
        // Only colours and weight are given here. Border width, padding and minimum height come
        // from the general QPushButton rule, as border-color alone draws no border.
        QTest::newRow("21 QPushButton#startButton")
            << 20
            << QStringLiteral(
                   R"(QPushButton#startButton { background-color: #2e8b4e; color: #ffffff; border-color: #246b3c; font-weight: 600; })");
        QTest::newRow("22 QPushButton#startButton:hover")
            << 21 << QStringLiteral(R"(QPushButton#startButton:hover { background-color: #359957; })");
        QTest::newRow("23 QPushButton#startButton:pressed")
            << 22 << QStringLiteral(R"(QPushButton#startButton:pressed { background-color: #246b3c; })");
        // A selector with an object name outweighs QPushButton:disabled, so the general disabled
        // look would not reach this button. It needs a disabled rule of its own, and so does the
        // stop button.
        QTest::newRow("24 QPushButton#startButton:disabled")
            << 23
            << QStringLiteral(
                   R"(QPushButton#startButton:disabled { background-color: #9cbcab; border-color: #8aa996; color: #f0f0f0; })");
        QTest::newRow("25 QPushButton#stopButton")
            << 24
            << QStringLiteral(
                   R"(QPushButton#stopButton { background-color: #c44; color: #ffffff; border-color: #a33; font-weight: 600; })");
        QTest::newRow("26 QPushButton#stopButton:hover")
            << 25 << QStringLiteral(R"(QPushButton#stopButton:hover { background-color: #d25555; })");
        QTest::newRow("27 QPushButton#stopButton:pressed")
            << 26 << QStringLiteral(R"(QPushButton#stopButton:pressed { background-color: #a33; })");
        QTest::newRow("28 QPushButton#stopButton:disabled")
            << 27
            << QStringLiteral(
                   R"(QPushButton#stopButton:disabled { background-color: #d0a0a0; border-color: #b88888; color: #f0f0f0; })");
        QTest::newRow("29 QTableWidget")
            << 28
            << QStringLiteral(
                   R"(QTableWidget { background-color: #ffffff; alternate-background-color: #f7f7f7; color: #1f1f1f; border: 1px solid #c8c8c8; gridline-color: #e6e6e6; selection-background-color: #cce4f7; selection-color: #1f1f1f; })");
        QTest::newRow("30 QTableWidget::item")
            << 29 << QStringLiteral(R"(QTableWidget::item { padding: 2px 6px; })");
        QTest::newRow("31 QHeaderView::section")
            << 30
            << QStringLiteral(
                   R"(QHeaderView::section { background-color: #ececec; color: #333333; padding: 4px 6px; border: none; border-right: 1px solid #d4d4d4; border-bottom: 1px solid #c8c8c8; font-weight: 600; })");
        // The zero padding holds although the later rule for all QPlainTextEdit widgets asks for
        // 3px 6px, because the object name in this selector weighs more than the order.
        QTest::newRow("32 QPlainTextEdit#logView")
            << 31
            << QStringLiteral(
                   R"(QPlainTextEdit#logView { background-color: #ffffff; color: #1a1a1a; border: 1px solid #c8c8c8; border-radius: 0px; padding: 0px; font-family: "Consolas", "Cascadia Mono", monospace; font-size: 11px; selection-background-color: #cce4f7; selection-color: #1f1f1f; })");
        QTest::newRow("33 QSplitter::handle:vertical")
            << 32
            << QStringLiteral(
                   R"(QSplitter::handle:vertical { background-color: #d0d0d0; height: 3px; margin: 0 8px; })");
        QTest::newRow("34 QSplitter::handle:vertical:hover")
            << 33 << QStringLiteral(R"(QSplitter::handle:vertical:hover { background-color: #7aa7d4; })");
        QTest::newRow("35 QLineEdit, QPlainTextEdit, QSpinBox, QComboBox")
            << 34
            << QStringLiteral(
                   R"(QLineEdit, QPlainTextEdit, QSpinBox, QComboBox { background-color: #ffffff; color: #1f1f1f; border: 1px solid #adadad; border-radius: 2px; padding: 3px 6px; selection-background-color: #cce4f7; selection-color: #1f1f1f; })");
        // Changes the border's colour only, so a field does not shift or change size when it gains
        // focus.
        QTest::newRow("36 QLineEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QComboBox:focus")
            << 35
            << QStringLiteral(
                   R"(QLineEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QComboBox:focus { border-color: #3b79b7; })");
        QTest::newRow("37 QComboBox::drop-down")
            << 36 << QStringLiteral(R"(QComboBox::drop-down { border: none; width: 18px; })");
        QTest::newRow("38 QComboBox QAbstractItemView")
            << 37
            << QStringLiteral(
                   R"(QComboBox QAbstractItemView { background-color: #ffffff; color: #1f1f1f; selection-background-color: #cce4f7; selection-color: #1f1f1f; border: 1px solid #adadad; })");
        QTest::newRow("39 QSpinBox::up-button, QSpinBox::down-button")
            << 38
            << QStringLiteral(
                   R"(QSpinBox::up-button, QSpinBox::down-button { background-color: #ececec; border: none; width: 16px; })");
        QTest::newRow("40 QDialogButtonBox QPushButton")
            << 39 << QStringLiteral(R"(QDialogButtonBox QPushButton { min-width: 72px; })");
        QTest::newRow("41 ConfigDialog QLabel#pathLabel")
            << 40 << QStringLiteral(R"(ConfigDialog QLabel#pathLabel { color: #666666; font-size: 11px; })");
        QTest::newRow("42 ConfigDialog QLabel#applyNoteLabel")
            << 41
            << QStringLiteral(R"(ConfigDialog QLabel#applyNoteLabel { color: #555555; font-size: 11px; })");
    }

    void styleSheetStartsWithTheDesignedRules()
    {
        QFETCH(int, index);
        QFETCH(QString, rule);
        // A rule's index is its line number, so the sheet may not start with a blank line or put
        // two rules on one line.
        const QStringList rules = applicationStyleSheet().split(u'\n');
        QVERIFY(index < rules.size());
        QCOMPARE(rules.at(index), rule);
    }

    void styleSheetHoldsOnlyRulesAndColours()
    {
        const QString sheet = applicationStyleSheet();
        // The whole sheet is searched, so a high-resolution image may not be named in it by its
        // "@2x" file name either.
        QVERIFY2(!sheet.contains(u'@'), "a colour name was left unfilled");
        QVERIFY(!sheet.contains(QLatin1String("/*")));
        // One selector and one block without nested braces, with the last declaration closed by a
        // semicolon. An empty line does not match, so the sheet may not end in a line break:
        // splitting would leave an empty last entry.
        const QRegularExpression rule(QStringLiteral("^[^{}]+ \\{ [^{}]+; \\}$"));
        for (const QString &line : sheet.split(u'\n'))
            QVERIFY2(rule.match(line).hasMatch(), qPrintable(line));
        // The word boundary keeps object names out: in "#applyNoteLabel" the "a" is a hex digit,
        // but the "p" after it leaves no boundary. A name made of hex digits alone, such as
        // "#face", would be taken for a colour and fail the length check.
        const QRegularExpression colour(QStringLiteral("#[0-9a-fA-F]+\\b"));
        for (auto it = colour.globalMatch(sheet); it.hasNext();) {
            const QString name = it.next().captured();
            // Counting the "#", 4 characters is the short form such as #c44 and 7 the full form
            // such as #1f1f1f. A form with alpha is not accepted.
            QVERIFY2(name.size() == 4 || name.size() == 7, qPrintable(name));
        }
    }

    // Every image the sheet names is compiled in and drawn in one of the theme's greys.
    void styleSheetImagesAreInTheResources()
    {
        // Finds unquoted resource paths only. A url in quotes or one to a file on disk would not
        // be collected, and the minimum count after the loop keeps the test from passing on an
        // empty list.
        const QRegularExpression url(QStringLiteral("url\\((:/[^)]+)\\)"));
        QStringList images;
        for (auto it = url.globalMatch(applicationStyleSheet()); it.hasNext();)
            images << it.next().captured(1);
        QVERIFY(images.size() >= 4);
        for (const QString &path : images) {
            const QImage image(path);
            QVERIFY2(!image.isNull(), qPrintable(path));
            QCOMPARE(image.size(), QSize(9, 5));
            // The grey is chosen by the file name, so an image for a disabled arrow must have
            // "disabled" in its path.
            const QColor grey(path.contains(QLatin1String("disabled")) ? "#999999" : "#444444");
            int opaque = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    if (pixel.alpha() == 0)
                        continue;
                    // Partly transparent edge pixels must have the same grey too, since rgb()
                    // leaves alpha out. Only fully opaque pixels are counted, which makes sure
                    // that there is a visible shape and not just a faint outline.
                    QCOMPARE(pixel.rgb(), grey.rgb());
                    opaque += pixel.alpha() == 255;
                }
            }
            QVERIFY2(opaque >= 10, qPrintable(path));
            // Qt looks for the "@2x" file beside the plain one on high-density screens. The sheet
            // does not name it, so its absence would otherwise go unnoticed.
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
        // The sheet's short form #c44 doubles each digit to #cc4444. The point is well inside the
        // dot, away from its border and rounded corners.
        QCOMPARE(pixelAt(dot, QPoint(5, 5)), QColor("#cc4444"));
        QCOMPARE(pixelAt(probe.startButton(), backgroundPoint(probe.startButton())), QColor("#2e8b4e"));
        // With no server running, stop shows its disabled red while start shows its full green.
        // After the start the two change roles, so both states of both buttons are seen.
        QCOMPARE(pixelAt(probe.stopButton(), backgroundPoint(probe.stopButton())), QColor("#d0a0a0"));
        // Three pixels down is clear of the bottom border. The x positions must hit bare
        // background, which needs a window wide enough for the strip to reach beyond x = 900.
        QCOMPARE(pixelAt(window.findChild<QFrame *>(QStringLiteral("toolBar")), QPoint(300, 3)),
                 QColor("#e8e8e8"));
        QCOMPARE(pixelAt(window.findChild<QFrame *>(QStringLiteral("statusStrip")), QPoint(900, 3)),
                 QColor("#ececec"));

        probe.click(probe.startButton());
        // The line in the log proves that the process is up and its output has been read. The
        // colours below are read once, without retrying, so they rely on this wait.
        QTRY_VERIFY_WITH_TIMEOUT(probe.logLines().contains(QStringLiteral("ready")),
                                 Fixtures::kProcessWaitMs);
        QCOMPARE(pixelAt(dot, QPoint(5, 5)), QColor("#2e8b4e"));
        QCOMPARE(pixelAt(probe.startButton(), backgroundPoint(probe.startButton())), QColor("#9cbcab"));
        QCOMPARE(pixelAt(probe.stopButton(), backgroundPoint(probe.stopButton())), QColor("#cc4444"));

        // The clients are handed in through the signal. Two rows are the least that shows both the
        // base colour and the alternate one.
        emit probe.serverProcess()->clientsUpdated(QJsonArray{
            QJsonObject{
                {"player_id", 1}, {"address", "10.0.0.1:5000"}, {"label", "alpha"}, {"connected_at", 0}},
            QJsonObject{
                {"player_id", 2}, {"address", "10.0.0.2:5000"}, {"label", "bravo"}, {"connected_at", 0}}});
        QTableWidget *table = probe.table();
        // Close to the right edge and just below the top of each row, the sample misses the cell
        // text and the grid line at the bottom. Row positions are relative to the viewport, so the
        // viewport is grabbed and not the table with its header.
        const int x = table->viewport()->width() - 3;
        const QColor first = pixelAt(table->viewport(), QPoint(x, table->rowViewportPosition(0) + 2));
        const QColor second = pixelAt(table->viewport(), QPoint(x, table->rowViewportPosition(1) + 2));
        QCOMPARE(first, QColor("#ffffff"));
        QCOMPARE(second, QColor("#f7f7f7"));
        saveScreenshot(&window, QStringLiteral("running.png"));
        window.close();
    }

    // The settings dialog's small lines under its form take their greys and size from the theme.
    void settingsDialogLinesAreInTheThemeGreys()
    {
        // Declared first so that it is destroyed last: the directory is removed only after the
        // dialog and the window are gone.
        QTemporaryDir dir;
        Fixtures::ScopedSearchStart search(dir.path());
        MainWindow window; // installs the theme
        ConfigDialog dialog(dir.filePath(QStringLiteral("k.json")));
        dialog.show();
        // The sheet's colours and fonts reach a label when it is polished for showing, so its
        // palette and font are read only after the dialog is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QList<std::pair<const char *, const char *>> lines = {{"pathLabel", "#666666"},
                                                                    {"applyNoteLabel", "#555555"}};
        for (const auto &[name, colour] : lines) {
            auto *label = dialog.findChild<QLabel *>(QString::fromLatin1(name));
            QVERIFY2(label, name);
            QCOMPARE(label->palette().color(label->foregroundRole()), QColor(colour));
            QCOMPARE(label->font().pixelSize(), 11);
        }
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
            // The upper half holds the up arrow and the lower half the down arrow. For a height of
            // 30, rows 2 to 14 and 15 to 27 are searched, without the border rows. Six pixels is a
            // low bar for arrow images that have at least ten opaque ones, which leaves room for
            // differences in drawing.
            const int middle = spin->height() / 2;
            QVERIFY2(darkPixels(spin, buttonArea(spin, 2, middle - 1)) >= 6, name);
            QVERIFY2(darkPixels(spin, buttonArea(spin, middle, spin->height() - 3)) >= 6, name);
        }
        auto *combo = dialog.findChild<QComboBox *>(QStringLiteral("logLevelCombo"));
        QVERIFY(darkPixels(combo, buttonArea(combo, 2, combo->height() - 3)) >= 6);

        // At its limit the spin box draws the arrow that can no longer step in a lighter grey.
        auto *players = dialog.findChild<QSpinBox *>(QStringLiteral("maxPlayersSpin"));
        // At the maximum only the down arrow can still step. The up arrow's #999999 is above the
        // darkness limit, so its half must count exactly 0, which also shows that nothing else
        // dark lies in that area.
        players->setValue(players->maximum());
        const int middle = players->height() / 2;
        QCOMPARE(darkPixels(players, buttonArea(players, 2, middle - 1)), 0);
        QVERIFY(darkPixels(players, buttonArea(players, middle, players->height() - 3)) >= 6);
    }

private:
    // Screenshots are kept as test artefacts in the build tree, for a person to look at.
    static void saveScreenshot(QWidget *window, const QString &name)
    {
        // A failure to create the directory or write the image does not fail a test. The helper
        // stands outside the private slots because Qt Test would otherwise treat it as a test
        // candidate.
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
        QDir().mkpath(dir);
        window->grab().save(dir + u'/' + name);
    }
};

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
