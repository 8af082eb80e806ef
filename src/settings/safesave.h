#pragma once

#include <QByteArray>
#include <QString>

// The most a settings file may hold: a real one is a few hundred bytes, and the host never reads
// more than this into memory, whatever another account put in the file's place.
inline constexpr qint64 kMaxSettingsFileBytes = 1024 * 1024;

// Reads the file at `path` for a load, as replaceFileContents would find it: never blocking (a
// named pipe or a device is refused, not opened for a read that waits for a writer), only a plain
// file, and at most `maxBytes`. On POSIX systems the path's own link is followed only where
// replaceFileContents follows it, and a link found where that leads is refused: a save would
// replace it, so a load must not take values through it. On failure returns false and stores in
// `*reason` why, naming the file as the caller gave it.
bool readFileContents(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *reason);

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
// link, in steps that never leave it shorter than its old or its new content (rewriteInPlace). Temporary
// files of this name left behind by a save that was killed half-way (older than a minute) are removed by the
// next save. Elsewhere the file is written through QSaveFile, or in place in the same steps where the folder
// cannot be written.
bool replaceFileContents(const QString &path, const QByteArray &bytes, QString *reason);
