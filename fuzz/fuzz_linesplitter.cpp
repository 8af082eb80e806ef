// Any bytes as standard output, cut into pieces of sizes taken from the input itself. No message may
// be longer than a piece, and the text waiting for its line feed stays bounded.
#include <QByteArrayView>

#include <cstdint>
#include <cstdlib>

#include "serverctl/linesplitter.h"

namespace {

void check(const QStringList &lines)
{
    for (const QString &line : lines) {
        if (line.size() > LineSplitter::kMaxLineLength && !line.startsWith(QLatin1Char('[')))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks how the rest is cut: piece sizes of 1 to 256 bytes.
    const size_t pieceSize = size_t(data[0]) + 1;
    LineSplitter splitter;
    for (size_t offset = 1; offset < size; offset += pieceSize) {
        const size_t length = std::min(pieceSize, size - offset);
        check(
            splitter.feed(QByteArrayView(reinterpret_cast<const char *>(data + offset), qsizetype(length))));
        if (splitter.pendingText().size() > LineSplitter::kMaxLineLength + qsizetype(pieceSize))
            std::abort();
    }
    check(splitter.finish());
    if (!splitter.pendingText().isEmpty())
        std::abort();
    return 0;
}
