/*
 * Sets palette, Fusion style and style sheet application-wide, so dialogs get them too.
 */
#include "shell/mainwindow.h"

#include <QApplication>

#include "shell/theme.h"

void MainWindow::applyTheme()
{
    QApplication::setPalette(applicationPalette());
    QApplication::setStyle(QStringLiteral("Fusion"));
    qApp->setStyleSheet(applicationStyleSheet());
}
