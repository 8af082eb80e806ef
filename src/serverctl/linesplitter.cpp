/*
 * Decoded text gathers in a buffer that feed() cuts at line feeds and finish() empties. Both send
 * text through finishLine() and emitPiece(), whose two counters carry an overlong line across
 * calls until its end resets them.
 */
#include "serverctl/linesplitter.h"

QStringList LineSplitter::feed(QByteArrayView bytes)
{
    // Only the new text can hold a line feed that has not been seen yet.
    const qsizetype scanFrom = pending.size();
    pending += decoder.decode(bytes);

    QStringList lines;
    qsizetype lineStart = 0;
    // Earlier calls removed everything through their last line feed, so the first search skips the
    // old text.
    for (qsizetype lineEnd = pending.indexOf(u'\n', scanFrom); lineEnd >= 0;
         lineEnd = pending.indexOf(u'\n', lineStart)) {
        finishLine(QStringView(pending).mid(lineStart, lineEnd - lineStart), &lines);
        lineStart = lineEnd + 1;
    }
    while (pending.size() - lineStart > kMaxLineLength) {
        emitPiece(QStringView(pending).mid(lineStart, kMaxLineLength), &lines);
        lineStart += kMaxLineLength;
    }
    // Removed only now, because the views passed on above point into this buffer.
    pending.remove(0, lineStart);
    return lines;
}

QStringList LineSplitter::finish()
{
    pending += decoder.finish();
    QStringList lines;
    if (!pending.isEmpty() || lineShown > 0 || lineOmitted > 0)
        finishLine(pending, &lines);
    pending.clear();
    return lines;
}

void LineSplitter::clear()
{
    decoder.reset();
    pending.clear();
    lineShown = 0;
    lineOmitted = 0;
}

QString LineSplitter::omittedNote(qsizetype characters)
{
    return QStringLiteral("[%1 more characters of this line not shown]").arg(characters);
}

void LineSplitter::finishLine(QStringView rest, QStringList *lines)
{
    for (qsizetype pieceStart = 0; pieceStart < rest.size(); pieceStart += kMaxLineLength)
        emitPiece(rest.mid(pieceStart, kMaxLineLength), lines);
    if (lineOmitted > 0)
        lines->append(omittedNote(lineOmitted));
    lineShown = 0;
    lineOmitted = 0;
}

void LineSplitter::emitPiece(QStringView piece, QStringList *lines)
{
    // A line of 70000 characters gives four pieces of 16384, then 4464 are counted as omitted.
    if (lineShown >= kMaxShownLineLength) {
        lineOmitted += piece.size();
        return;
    }
    lines->append(piece.trimmed().toString());
    lineShown += piece.size();
}
