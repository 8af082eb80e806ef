#include "serverctl/linesplitter.h"

QString Utf8StreamDecoder::finish()
{
    const bool unfinished = state.remainingChars != 0;
    resetState();
    return unfinished ? QString(QChar::ReplacementCharacter) : QString();
}

QStringList LineSplitter::feed(QByteArrayView bytes)
{
    // Only the new text can hold a line feed that has not been seen yet.
    const qsizetype scanFrom = pending.size();
    pending += decoder.decode(bytes);

    QStringList lines;
    qsizetype lineStart = 0;
    for (qsizetype lineEnd = pending.indexOf(u'\n', scanFrom); lineEnd >= 0;
         lineEnd = pending.indexOf(u'\n', lineStart)) {
        const QStringView line = QStringView(pending).mid(lineStart, lineEnd - lineStart);
        if (!line.isEmpty())
            lines.append(line.trimmed().toString());
        lineStart = lineEnd + 1;
    }
    pending.remove(0, lineStart);
    return lines;
}

QString LineSplitter::takeRest()
{
    pending += decoder.finish();
    if (pending.isEmpty())
        return QString();
    QString rest = pending.trimmed();
    pending.clear();
    return rest;
}

void LineSplitter::clear()
{
    decoder.reset();
    pending.clear();
}
