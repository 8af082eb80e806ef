/*
 * Writes, flushes, cuts and flushes again, stopping at the first failure so that lastError() still
 * speaks of that call.
 */
#include "settings/inplacerewrite.h"

bool rewriteInPlace(const InPlaceFile &file, const QByteArray &bytes, QString *reason)
{
    const qint64 oldLength = file.size();
    bool done = oldLength >= 0;
    if (done) {
        // With 10 old bytes and 7 new ones, 3 spaces are added and later cut off; longer content
        // needs neither.
        const QByteArray padded = bytes + QByteArray(qMax<qint64>(oldLength - bytes.size(), 0), ' ');
        done = file.writeFromStart(padded) && file.flush();
        if (done && padded.size() > bytes.size())
            done = file.truncate(bytes.size()) && file.flush();
    }
    if (!done)
        *reason = file.lastError();
    return done;
}
