/*
 * Checks that a window's geometry is made to fit the usable area of a screen, first as plain
 * arithmetic, then on real windows. A table of areas and frame margins drives the pure function
 * with one fixed wanted geometry and minimum size. The other two tests show a main window and a
 * settings dialog and compare their frames with the screen, so they depend on the screen layout
 * the run is given.
 */
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include "settings/configdialog.h"
#include "shell/mainwindow.h"
#include "support/fixtures.h"
#include "widgets/screenfit.h"

namespace {

const QRect kPartGeometry(100, 100, 960, 640);
const QSize kMinimum(780, 520);

} // namespace

class TestScreenFit : public QObject {
    Q_OBJECT

private slots:
    void fitIntoArea_data()
    {
        // Qt Test calls this slot before fitIntoArea() and runs that once per row; the column
        // names and types must match its QFETCH lines.
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("fitted");
        const QMargins none;
        const QMargins titleBar(8, 31, 8, 8);

        QTest::newRow("full HD: the window stands") << QRect(0, 0, 1920, 1040) << titleBar << kPartGeometry;
        QTest::newRow("exactly as large as it needs") << QRect(100, 100, 960, 640) << none << kPartGeometry;
        QTest::newRow("1366 x 768 with a 40 px task bar: moved up")
            << QRect(0, 0, 1366, 728) << none << QRect(100, 88, 960, 640);
        // The margins go left, top, right, bottom and come off the area first: the bottom limit is
        // 728 - 8 = 720, so the top is 720 - 640 = 80.
        QTest::newRow("the same with a title bar: moved up further")
            << QRect(0, 0, 1366, 728) << titleBar << QRect(100, 80, 960, 640);
        QTest::newRow("1024 x 600: moved left, shortened")
            << QRect(0, 0, 1024, 600) << none << QRect(64, 0, 960, 600);
        QTest::newRow("1024 x 600 with a title bar: the frame fits too")
            << QRect(0, 0, 1024, 600) << titleBar << QRect(56, 31, 960, 561);
        QTest::newRow("1024 x 600 with a top panel")
            << QRect(0, 27, 1024, 573) << none << QRect(64, 27, 960, 573);
        // The minimum wins over the area: 780 does not go into 736, so the window starts at the
        // dock's edge, 64, and runs off the right side.
        QTest::newRow("800 x 600 with a left dock: the minimum width, from the dock on")
            << QRect(64, 0, 736, 600) << none << QRect(64, 0, 780, 600);
        QTest::newRow("200 % on 1366 x 768: the minimum, at the top-left")
            << QRect(0, 0, 683, 364) << none << QRect(0, 0, 780, 520);
        QTest::newRow("200 % with a title bar: the title bar stays on the screen")
            << QRect(0, 0, 683, 364) << titleBar << QRect(8, 31, 780, 520);
        QTest::newRow("narrower than the minimum only")
            << QRect(0, 0, 700, 900) << none << QRect(0, 100, 780, 640);
        // The area's right edge is at x = 0, so the left edge becomes 0 - 960 = -960; negative
        // coordinates are valid here.
        QTest::newRow("a screen left of the primary one")
            << QRect(-1280, 0, 1280, 800) << none << QRect(-960, 100, 960, 640);
        QTest::newRow("a screen below, offset")
            << QRect(200, 900, 1024, 600) << none << QRect(200, 900, 960, 600);
    }

    void fitIntoArea()
    {
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QRect, fitted);
        // The leading :: is needed, as the slot of the same name hides the free function.
        QCOMPARE(::fitIntoArea(kPartGeometry, kMinimum, available, frame), fitted);
    }

    // This test runs on one small screen of 1024 x 600 (see its registration). The window is
    // fitted as it is built, with the frame this platform draws around it.
    void windowFitsTheScreenItOpensOn()
    {
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(available, QRect(0, 0, 1024, 600));
        QTemporaryDir root;
        Fixtures::ScopedSearchStart search(root.path());
        MainWindow window;
        // Taken before show(), so the comparison below proves that showing the window did not move
        // or resize it.
        const QRect built = window.geometry();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.geometry(), built);
        QVERIFY(available.contains(window.frameGeometry()));
        QCOMPARE(window.width(), 960);
        QCOMPARE(window.frameGeometry().height(), available.height());
    }

    // The second screen, 640 x 300, is lower than the settings dialog can be made. The toolkit sizes
    // a dialog down to its minimum and keeps its title bar on the screen; nothing here may undo that.
    void settingsDialogTallerThanTheScreen()
    {
        const QList<QScreen *> screens = QGuiApplication::screens();
        QCOMPARE(screens.size(), 2);
        const QRect available = screens.at(1)->availableGeometry();
        QWidget parent;
        parent.setGeometry(available.adjusted(100, 60, -100, -60));
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        QCOMPARE(parent.screen(), screens.at(1));

        QTemporaryDir dir;
        ConfigDialog dialog(dir.filePath(QStringLiteral("k.json")), &parent);
        // Without this precondition the dialog would fit and the checks below would prove nothing.
        QVERIFY(dialog.minimumSizeHint().height() > available.height());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.frameGeometry().top(), available.top());
        QCOMPARE(dialog.height(), dialog.minimumSizeHint().height());
        // One pixel of tolerance, since integer centres round.
        QVERIFY(qAbs(dialog.geometry().center().x() - parent.geometry().center().x()) <= 1);
    }
};

QTEST_MAIN(TestScreenFit)
#include "tst_screenfit.moc"
