#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

// The calls that rewrite one open file in place, on this platform's own handle to it (a POSIX
// descriptor, a Windows HANDLE). They come as a table so that tests can stand in for them or end
// the process at any one of them.
struct InPlaceFile {
    std::function<qint64()> size;                                // the file's length; -1 on failure
    std::function<bool(const QByteArray &bytes)> writeFromStart; // every byte, from offset 0
    std::function<bool()> flush;                                 // to the storage device
    std::function<bool(qint64 length)> truncate;                 // cut the file to `length` bytes
    std::function<QString()> lastError;                          // why the last call failed

    // The calls on `handle`, which the caller keeps open and closes.
    static InPlaceFile platformCalls(qintptr handle);
};

// Replaces the content of the file behind `file` with `bytes` without a step at which the file
// holds less than either: the new bytes go over the old from the start, followed by as many spaces
// as the old content was longer (white space a JSON reader skips), reach the disk, and only then is
// the file cut to the new length. A kill before the write leaves the old content, after it the new
// one, padded or not. The write is one call, which a kill does not split within a page of memory;
// a settings file is far shorter. On failure returns false and stores the cause in `*reason`.
bool rewriteInPlace(const InPlaceFile &file, const QByteArray &bytes, QString *reason);
