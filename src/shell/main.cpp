#include <QApplication>

#include "shell/mainwindow.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrava Online Host"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrava Online — Server Host"));

    MainWindow window;
    window.show();
    return QApplication::exec();
}
