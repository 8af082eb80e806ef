#pragma once

#include <QByteArray>
#include <QString>

// Replaces the content of the file at `path` with `bytes`, all or nothing, without ever writing
// through a link that another account may have put there. On failure returns false and stores in
// `*reason` what went wrong, for the program's diagnostic output.
//
// On POSIX systems the path's own link is followed once, and only when it lies in a folder that no
// account but its owner (root or this one) may write, as the links of the shared install do; in
// the folder it leads to, the file is written beside the target and renamed over it, which
// replaces a link there instead of following it. A replaced file keeps its mode, and in a folder
// its group shares (set-group-ID, group-writable) the file keeps the group's read and write access.
// Where the folder cannot be written but the file can, the file is rewritten in place, refusing a
// link. Elsewhere the file is written through QSaveFile with its direct-write fallback.
bool replaceFileContents(const QString &path, const QByteArray &bytes, QString *reason);
