/*
 * Names the application before the window is built, then returns its exit code.
 */
#include <QApplication>

#include "shell/hoststartup.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    nameHostApplication();
    return runHostWindow();
}
