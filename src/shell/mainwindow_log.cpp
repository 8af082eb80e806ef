// The log pane: the server's console output and the window's own lines, time-stamped. It keeps the
// newest lines only, a great many of them: a server's console is as long as its clients make it,
// and a stranger joining from ever-new addresses can make it grow for as long as the host runs.
#include "shell/mainwindow.h"

#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include "widgets/panewidgets.h"

namespace {

const int kLogFontPointSize = 9;

// The log view. A copy of its selection carries plain text only, taken straight from the document:
// the view's own copy first makes a formatted copy of the selected part of the document (of all of
// it, after select-all), which more than doubled the host's memory for a moment at the line limit.
class LogView : public QPlainTextEdit {
protected:
    QMimeData *createMimeDataFromSelection() const override
    {
        QString text = textCursor().selectedText();
        text.replace(QChar::ParagraphSeparator, u'\n');
        auto *data = new QMimeData;
        data->setText(text);
        return data;
    }
};

void configureLogView(QPlainTextEdit *view)
{
    view->setObjectName(QStringLiteral("logView"));
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Nothing is ever undone in the log; the record of removed lines would otherwise keep every
    // line ever dropped.
    view->document()->setUndoRedoEnabled(false);
    QFont font(QStringLiteral("Consolas"));
    font.setPointSize(kLogFontPointSize);
    view->setFont(font);
    view->setPlaceholderText(QStringLiteral("Server output appears here…"));
}

// The local "HH:mm:ss" of now. Formatting a local time costs far more than the rest of a line, so
// the text is made once per second of the clock and reused within it.
QString currentTimeStamp()
{
    static qint64 cachedSecond = -1;
    static QString cachedText;
    const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
    if (second != cachedSecond) {
        cachedSecond = second;
        cachedText = QDateTime::fromSecsSinceEpoch(second).toString(QStringLiteral("HH:mm:ss"));
    }
    return cachedText;
}

} // namespace

QFrame *MainWindow::buildLogPane()
{
    const QString header = QStringLiteral("Server Log");
    QFrame *pane = makePane(header, QMargins(8, 4, 8, 8));
    logView = new LogView;
    configureLogView(logView);
    logView->setAccessibleName(QStringLiteral("Server log"));
    pane->layout()->addWidget(makePaneHeader(header));
    pane->layout()->addWidget(logView);
    return pane;
}

void MainWindow::appendLog(const QString &text)
{
    const QString line = QStringLiteral("[%1] %2").arg(currentTimeStamp(), text);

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

// Drops the oldest lines beyond the limit, in the batch's edit block. The first time, the first line
// becomes the notice that older lines were dropped; it stays at the top from then on.
void MainWindow::trimLog()
{
    QTextDocument *document = logView->document();
    const int notice = logTrimmed ? 1 : 0;
    const int excess = document->blockCount() - notice - kLogKeptLines;
    if (excess <= 0)
        return;
    QTextCursor oldest(document->findBlockByNumber(notice));
    oldest.setPosition(document->findBlockByNumber(notice + excess).position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
    if (!logTrimmed) {
        oldest.insertText(
            QStringLiteral("[%1] [GUI] Older lines were dropped: the log keeps the newest %2 lines")
                .arg(currentTimeStamp())
                .arg(kLogKeptLines));
        oldest.insertBlock();
        logTrimmed = true;
    }
}

void MainWindow::finishLogBatch()
{
    if (!logBatchOpen)
        return;
    trimLog();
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
