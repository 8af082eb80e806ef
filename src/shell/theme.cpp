#include "shell/theme.h"

#include <QColor>
#include <QPalette>

namespace {

// One light theme for every window of the program, dialogs and message boxes included. Object
// names of the main window's widgets double as selectors; order matters where rules overlap.
// A styled spin box or combo box frame no longer gets the native arrows, so the rules after the
// dialog buttons' draw them from the resources, in the theme's greys, with button feedback.
// A styled widget no longer draws the style's focus frame either, so the last rules draw the focus
// as a 2 px ring that stands at least 3:1 against the colours on both sides of it: #3b79b7 on
// white controls (4.6:1 to #ffffff, 3.7:1 to the tool bar's #e8e8e8), #1f1f1f around the green Start
// and the red Stop (3.9:1 and 3.5:1 to them, 13:1 to the tool bar). The padding gives back the
// extra pixel of border, so a focused button's text does not move.
const char *const kStyleSheet = R"QSS(
* { font-family: "Segoe UI", "Segoe UI Variable", sans-serif; font-size: 12px; }
QMainWindow, QDialog, QInputDialog, QMessageBox { background-color: #f3f3f3; color: #1f1f1f; }
QLabel { color: #1f1f1f; background-color: transparent; }
QStatusBar { background-color: #e8e8e8; color: #444444; border-top: 1px solid #c8c8c8; }
QStatusBar QLabel { color: #444444; }
QFrame#toolBar { background-color: #e8e8e8; border-bottom: 1px solid #c0c0c0; }
QFrame#statusStrip { background-color: #ececec; border-bottom: 1px solid #d0d0d0; }
QFrame#statusStrip QLabel { color: #1f1f1f; }
QFrame#pane { background-color: #f3f3f3; border: none; }
QLabel#serverNameLabel { color: #1f1f1f; font-weight: 600; font-size: 13px; }
QLabel#statusText { color: #444444; font-weight: 600; min-width: 56px; }
QLabel#statusDot { background-color: #c44; border: 1px solid #a33; border-radius: 5px; color: transparent; }
QLabel#statusDot[running="true"] { background-color: #2e8b4e; border: 1px solid #246b3c; }
QLabel#paneHeader { color: #444444; font-weight: 600; font-size: 11px; }
QLabel#statLabel { color: #1f1f1f; font-family: "Consolas", "Cascadia Mono", monospace; font-size: 11px; }
QInputDialog QLabel, QMessageBox QLabel { color: #1f1f1f; background-color: transparent; }
QPushButton { background-color: #ffffff; color: #1f1f1f; border: 1px solid #adadad; border-radius: 2px; padding: 4px 10px; min-height: 24px; }
QPushButton:hover { background-color: #eef5fc; border-color: #7aa7d4; }
QPushButton:pressed { background-color: #dceaf8; }
QPushButton:disabled { color: #999999; background-color: #f0f0f0; border-color: #d0d0d0; }
QPushButton#startButton { background-color: #2e8b4e; color: #ffffff; border-color: #246b3c; font-weight: 600; }
QPushButton#startButton:hover { background-color: #359957; }
QPushButton#startButton:pressed { background-color: #246b3c; }
QPushButton#startButton:disabled { background-color: #9cbcab; border-color: #8aa996; color: #f0f0f0; }
QPushButton#stopButton { background-color: #c44; color: #ffffff; border-color: #a33; font-weight: 600; }
QPushButton#stopButton:hover { background-color: #d25555; }
QPushButton#stopButton:pressed { background-color: #a33; }
QPushButton#stopButton:disabled { background-color: #d0a0a0; border-color: #b88888; color: #f0f0f0; }
QTableWidget { background-color: #ffffff; alternate-background-color: #f7f7f7; color: #1f1f1f; border: 1px solid #c8c8c8; gridline-color: #e6e6e6; selection-background-color: #cce4f7; selection-color: #1f1f1f; }
QTableWidget::item { padding: 2px 6px; }
QHeaderView::section { background-color: #ececec; color: #333333; padding: 4px 6px; border: none; border-right: 1px solid #d4d4d4; border-bottom: 1px solid #c8c8c8; font-weight: 600; }
QTextEdit { background-color: #ffffff; color: #1a1a1a; border: 1px solid #c8c8c8; font-family: "Consolas", "Cascadia Mono", monospace; font-size: 11px; selection-background-color: #cce4f7; selection-color: #1f1f1f; }
QSplitter::handle:vertical { background-color: #d0d0d0; height: 3px; margin: 0 8px; }
QSplitter::handle:vertical:hover { background-color: #7aa7d4; }
QLineEdit, QPlainTextEdit, QSpinBox, QComboBox { background-color: #ffffff; color: #1f1f1f; border: 1px solid #adadad; border-radius: 2px; padding: 3px 6px; selection-background-color: #cce4f7; selection-color: #1f1f1f; }
QLineEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QComboBox:focus { border-color: #3b79b7; }
QComboBox::drop-down { border: none; width: 18px; }
QComboBox QAbstractItemView { background-color: #ffffff; color: #1f1f1f; selection-background-color: #cce4f7; selection-color: #1f1f1f; border: 1px solid #adadad; }
QSpinBox::up-button, QSpinBox::down-button { background-color: #ececec; border: none; width: 16px; }
QDialogButtonBox QPushButton { min-width: 72px; }
QSpinBox::up-button:hover, QSpinBox::down-button:hover { background-color: #eef5fc; }
QSpinBox::up-button:pressed, QSpinBox::down-button:pressed { background-color: #dceaf8; }
QSpinBox::up-arrow { image: url(:/theme/arrow-up.png); width: 9px; height: 5px; }
QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off { image: url(:/theme/arrow-up-disabled.png); }
QSpinBox::down-arrow { image: url(:/theme/arrow-down.png); width: 9px; height: 5px; }
QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off { image: url(:/theme/arrow-down-disabled.png); }
QComboBox::down-arrow { image: url(:/theme/arrow-down.png); width: 9px; height: 5px; }
QComboBox::down-arrow:disabled { image: url(:/theme/arrow-down-disabled.png); }
QPushButton:focus { border: 2px solid #3b79b7; padding: 3px 9px; }
QPushButton#startButton:focus, QPushButton#stopButton:focus { border: 2px solid #1f1f1f; padding: 3px 9px; }
QTableWidget:focus, QTextEdit:focus { border: 2px solid #3b79b7; }
)QSS";

} // namespace

QPalette applicationPalette()
{
    QPalette palette;
    const QColor text(0x1f, 0x1f, 0x1f);
    const QColor white(0xff, 0xff, 0xff);
    palette.setColor(QPalette::All, QPalette::Window, QColor(0xf3, 0xf3, 0xf3));
    palette.setColor(QPalette::All, QPalette::WindowText, text);
    palette.setColor(QPalette::All, QPalette::Base, white);
    palette.setColor(QPalette::All, QPalette::AlternateBase, QColor(0xf7, 0xf7, 0xf7));
    palette.setColor(QPalette::All, QPalette::Text, text);
    palette.setColor(QPalette::All, QPalette::Button, white);
    palette.setColor(QPalette::All, QPalette::ButtonText, text);
    palette.setColor(QPalette::All, QPalette::BrightText, text);
    palette.setColor(QPalette::All, QPalette::ToolTipBase, white);
    palette.setColor(QPalette::All, QPalette::ToolTipText, text);
    palette.setColor(QPalette::All, QPalette::PlaceholderText, QColor(0x44, 0x44, 0x44));
    palette.setColor(QPalette::All, QPalette::Highlight, QColor(0xcc, 0xe4, 0xf7));
    palette.setColor(QPalette::All, QPalette::HighlightedText, text);
    palette.setColor(QPalette::All, QPalette::Link, QColor(0x3b, 0x79, 0xb7));
    const QColor disabledText(0x99, 0x99, 0x99);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    return palette;
}

QString applicationStyleSheet()
{
    return QString::fromLatin1(kStyleSheet).trimmed();
}
