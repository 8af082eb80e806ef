#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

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
