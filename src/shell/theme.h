#pragma once

#include <QPalette>
#include <QString>

// The program's light theme, as MainWindow::applyTheme installs it on the application.
QPalette applicationPalette();
QString applicationStyleSheet();
