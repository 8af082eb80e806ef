/*
 * Ends a stream, looking for an unfinished character before the reset forgets it.
 */
#include "serverctl/utf8streamdecoder.h"

QString Utf8StreamDecoder::finish()
{
    const bool unfinished = state.remainingChars != 0;
    resetState();
    return unfinished ? QString(QChar::ReplacementCharacter) : QString();
}
