#include "shell/mainwindow.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include "moderation/clientrecord.h"

namespace {

// The players table. A row becomes current only when the operator picks one, by a click or the
// keyboard: the item view would otherwise make the first row current whenever it gains focus
// without one (Tab, or the window's activation after a click on the scroll bar), and the next
// refresh would select that player for Kick and Ban IP.
class ClientsTableWidget : public QTableWidget {
protected:
    void focusInEvent(QFocusEvent *event) override
    {
        const bool hadCurrent = currentIndex().isValid();
        QTableWidget::focusInEvent(event);
        if (!hadCurrent && currentIndex().isValid())
            selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
};

QPushButton *makeButton(const QString &text, const QString &toolTip)
{
    auto *button = new QPushButton(text);
    button->setToolTip(toolTip);
    return button;
}

QLabel *makeStatLabel()
{
    auto *label = new QLabel;
    label->setObjectName(QStringLiteral("statLabel"));
    return label;
}

QLabel *makePaneHeader(const QString &text)
{
    auto *header = new QLabel(text);
    header->setObjectName(QStringLiteral("paneHeader"));
    return header;
}

QFrame *makePane(const QMargins &margins)
{
    auto *pane = new QFrame;
    pane->setObjectName(QStringLiteral("pane"));
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(margins);
    layout->setSpacing(4);
    return pane;
}

void configureClientsTable(QTableWidget *table)
{
    table->setColumnCount(ClientColumnCount);
    // In the order of ClientColumn.
    table->setHorizontalHeaderLabels({QStringLiteral("Player ID"), QStringLiteral("Address"),
                                      QStringLiteral("Label"), QStringLiteral("Connected"),
                                      QStringLiteral("Packets")});
    QHeaderView *header = table->horizontalHeader();
    header->setSectionResizeMode(ClientIdColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(ClientAddressColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(ClientLabelColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(ClientConnectedColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(ClientPacketsColumn, QHeaderView::ResizeToContents);
    table->verticalHeader()->setVisible(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setAlternatingRowColors(true);
    table->setShowGrid(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::StrongFocus);
}

void configureLogView(QTextEdit *view)
{
    view->setReadOnly(true);
    view->setLineWrapMode(QTextEdit::NoWrap);
    QFont font(QStringLiteral("Consolas"));
    font.setPointSize(9);
    view->setFont(font);
    view->setPlaceholderText(QStringLiteral("Server output appears here…"));
    // The pane is never edited, so an undo history would only hold a second copy of every line.
    view->setUndoRedoEnabled(false);
}

} // namespace

void MainWindow::buildUi()
{
    central = new QWidget(this);
    setCentralWidget(central);
    auto *rootLayout = new QVBoxLayout(central);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);

    auto *toolBar = new QFrame;
    toolBar->setObjectName(QStringLiteral("toolBar"));
    auto *toolBarLayout = new QHBoxLayout(toolBar);
    toolBarLayout->setContentsMargins(8, 6, 8, 6);
    toolBarLayout->setSpacing(6);

    serverNameLabel = new QLabel(serverName);
    serverNameLabel->setObjectName(QStringLiteral("serverNameLabel"));
    // The name comes from the settings file and the bind address also from the server's stats
    // reply: both are shown as the characters they hold, never read as markup.
    serverNameLabel->setTextFormat(Qt::PlainText);
    startButton = makeButton(QStringLiteral("Start"), QStringLiteral("Start the relay server"));
    startButton->setObjectName(QStringLiteral("startButton"));
    startButton->setFixedWidth(72);
    stopButton = makeButton(QStringLiteral("Stop"), QStringLiteral("Stop the relay server"));
    stopButton->setObjectName(QStringLiteral("stopButton"));
    stopButton->setFixedWidth(72);
    stopButton->setEnabled(false);
    settingsButton = makeButton(QStringLiteral("Settings"), QStringLiteral("Edit server settings"));
    settingsButton->setFixedWidth(80);
    statusDot = new QLabel;
    statusDot->setObjectName(QStringLiteral("statusDot"));
    statusDot->setFixedSize(10, 10);
    statusDot->setProperty("running", false);
    statusText = new QLabel(QStringLiteral("Stopped"));
    statusText->setObjectName(QStringLiteral("statusText"));

    toolBarLayout->addWidget(startButton);
    toolBarLayout->addWidget(stopButton);
    toolBarLayout->addWidget(settingsButton);
    toolBarLayout->addSpacing(12);
    toolBarLayout->addWidget(serverNameLabel, 1);
    toolBarLayout->addWidget(statusDot);
    toolBarLayout->addWidget(statusText);
    rootLayout->addWidget(toolBar);

    auto *statusStrip = new QFrame;
    statusStrip->setObjectName(QStringLiteral("statusStrip"));
    auto *stripLayout = new QHBoxLayout(statusStrip);
    stripLayout->setContentsMargins(10, 5, 10, 5);
    stripLayout->setSpacing(16);
    // The bind label gets its text from the settings once the window is built (applyConfig); the
    // others start at their zero texts.
    bindLabel = makeStatLabel();
    bindLabel->setTextFormat(Qt::PlainText);
    lanLabel = makeStatLabel();
    clientsLabel = makeStatLabel();
    uptimeLabel = makeStatLabel();
    transformLabel = makeStatLabel();
    worldStateLabel = makeStatLabel();
    resetStatistics();
    for (QLabel *label : {bindLabel, lanLabel, clientsLabel, uptimeLabel, transformLabel, worldStateLabel})
        stripLayout->addWidget(label);
    stripLayout->addStretch(0);
    rootLayout->addWidget(statusStrip);

    mainSplitter = new QSplitter(Qt::Vertical);
    mainSplitter->setObjectName(QStringLiteral("mainSplitter"));
    mainSplitter->setChildrenCollapsible(false);

    QFrame *clientsPane = makePane(QMargins(8, 6, 8, 4));
    auto *headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    kickButton =
        makeButton(QStringLiteral("Kick"), QStringLiteral("Disconnect the selected player without banning"));
    kickButton->setEnabled(false);
    banButton = makeButton(QStringLiteral("Ban IP"),
                           QStringLiteral("Disconnect and permanently ban the selected player's IP"));
    banButton->setEnabled(false);
    bansButton = makeButton(QStringLiteral("Bans…"), QStringLiteral("View and unban banned IP addresses"));
    bansButton->setEnabled(false);
    headerRow->addWidget(makePaneHeader(QStringLiteral("Connected Clients")), 1);
    headerRow->addWidget(kickButton);
    headerRow->addWidget(banButton);
    headerRow->addWidget(bansButton);
    clientsTable = new ClientsTableWidget;
    configureClientsTable(clientsTable);
    auto *clientsLayout = static_cast<QVBoxLayout *>(clientsPane->layout());
    clientsLayout->addLayout(headerRow);
    clientsLayout->addWidget(clientsTable);
    mainSplitter->addWidget(clientsPane);

    QFrame *logPane = makePane(QMargins(8, 4, 8, 8));
    logView = new QTextEdit;
    configureLogView(logView);
    logPane->layout()->addWidget(makePaneHeader(QStringLiteral("Server Log")));
    logPane->layout()->addWidget(logView);
    mainSplitter->addWidget(logPane);

    mainSplitter->setStretchFactor(0, 2);
    mainSplitter->setStretchFactor(1, 3);
    mainSplitter->setSizes({220, 320});
    rootLayout->addWidget(mainSplitter, 1);

    statusBar()->showMessage(QStringLiteral("Ready"));
}
