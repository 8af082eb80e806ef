#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include "serverctl/utf8streamdecoder.h"

// Splits the server's standard output into log messages. A line ends at a line feed; an empty
// line is dropped, any other is trimmed (so a line of white space alone becomes an empty message).
// Text after the last line feed waits for the next piece.
//
// A server that never ends its line must neither grow the buffer without bound nor hand the log
// pane more text than it can lay out: a line longer than kMaxLineLength comes out in pieces of
// that length, and past kMaxShownLineLength the rest of it is only counted, then reported in one
// note when the line ends.
class LineSplitter {
public:
    static constexpr qsizetype kMaxLineLength = 16384;
    static constexpr qsizetype kMaxShownLineLength = 4 * kMaxLineLength;

    QStringList feed(QByteArrayView bytes);
    // Ends the stream: what is still waiting comes out as the last line. The splitter is then
    // empty and ready for a new stream.
    QStringList finish();
    void clear();
    const QString &pendingText() const { return pending; }

    static QString omittedNote(qsizetype characters);

private:
    void finishLine(QStringView rest, QStringList *lines);
    void emitPiece(QStringView piece, QStringList *lines);

    Utf8StreamDecoder decoder;
    QString pending;
    qsizetype lineShown = 0;   // characters of the line in progress already given out
    qsizetype lineOmitted = 0; // characters of it counted but not kept
};
