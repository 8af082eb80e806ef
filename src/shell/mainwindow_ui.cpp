#include "shell/mainwindow.h"

#include <QFrame>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>

#include "widgets/announcer.h"

// The window put together from its panes; each pane builds its own widgets in its own file.
void MainWindow::buildUi()
{
    announcer = new Announcer(this);
    central = new QWidget(this);
    setCentralWidget(central);
    auto *rootLayout = new QVBoxLayout(central);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);

    rootLayout->addWidget(buildToolBar());
    rootLayout->addWidget(buildStatisticsStrip());
    rootLayout->addWidget(buildSplitter(), 1);
    // The statistics are read last by the keyboard, after the log: the controls come first.
    setTabOrder(logView, statisticsStrip);

    statusBar()->showMessage(QStringLiteral("Ready"));
}

QSplitter *MainWindow::buildSplitter()
{
    mainSplitter = new QSplitter(Qt::Vertical);
    mainSplitter->setObjectName(QStringLiteral("mainSplitter"));
    mainSplitter->setChildrenCollapsible(false);
    QFrame *playersPane = buildPlayersPane();
    mainSplitter->addWidget(playersPane);
    mainSplitter->addWidget(buildLogPane());
    // The splitter lowers each widget it takes, which puts the log pane before the players pane
    // among its children, the order in which assistive technology meets them. The players pane
    // goes first again, as it is on the screen; the panes never overlap, so nothing is drawn
    // differently.
    playersPane->lower();
    mainSplitter->setStretchFactor(0, 2);
    mainSplitter->setStretchFactor(1, 3);
    mainSplitter->setSizes({220, 320});
    return mainSplitter;
}
