#include "shell/mainwindow.h"

#include <QDateTime>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

void MainWindow::appendLog(const QString &text)
{
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    const QString line = QStringLiteral("[%1] %2").arg(time, text);

    // Lines go in as plain text: server output and player labels must never be taken for markup.
    // All lines of one event-loop pass share an edit block, so the document is laid out and the
    // view scrolled once per pass; the content itself is in place at once.
    if (!logBatchOpen) {
        logBatchCursor = QTextCursor(logView->document());
        logBatchCursor.movePosition(QTextCursor::End);
        logBatchCursor.beginEditBlock();
        logBatchOpen = true;
        QTimer::singleShot(0, this, &MainWindow::finishLogBatch);
    }
    if (!logView->document()->isEmpty())
        logBatchCursor.insertBlock();
    logBatchCursor.insertText(line);
}

void MainWindow::finishLogBatch()
{
    if (!logBatchOpen)
        return;
    logBatchCursor.endEditBlock();
    logBatchOpen = false;

    // The caret goes after the last line (dropping any selection) and the view to the bottom.
    QTextCursor caret = logView->textCursor();
    caret.movePosition(QTextCursor::End, QTextCursor::MoveAnchor);
    logView->setTextCursor(caret);
    QScrollBar *scrollBar = logView->verticalScrollBar();
    scrollBar->setValue(scrollBar->maximum());
}

void MainWindow::onServerLog(QString message)
{
    appendLog(message);
}
