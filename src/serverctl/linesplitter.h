#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

// A UTF-8 decoder for a byte stream that arrives in arbitrary pieces: a character split across
// two reads is decoded whole instead of as two replacement characters.
class Utf8StreamDecoder : public QStringDecoder {
public:
    Utf8StreamDecoder() : QStringDecoder(QStringDecoder::Utf8) {}
    QString decode(QByteArrayView bytes) { return QStringDecoder::decode(bytes); }
    // Ends the stream: bytes of an unfinished character become one replacement character.
    QString finish();
    void reset() { resetState(); }
};

// Splits the server's standard output into log messages. A line ends at a line feed; an empty
// line is dropped, any other is trimmed (so a line of white space alone becomes an empty message).
// Text after the last line feed waits for the next piece.
class LineSplitter {
public:
    QStringList feed(QByteArrayView bytes);
    // Ends the stream and returns the text still waiting, trimmed, or a null string when there is
    // none; the splitter is empty afterwards.
    QString takeRest();
    void clear();
    const QString &pendingText() const { return pending; }

private:
    Utf8StreamDecoder decoder;
    QString pending;
};
