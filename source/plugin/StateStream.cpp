/*
 * Gathers a stream into one byte vector, growing it by a piece before each read and trimming it to
 * what arrived; callers get bytes but no error code.
 */
#include "plugin/StateStream.h"

#include "pluginterfaces/base/ibstream.h"

#include <algorithm>

namespace PalvoroNQ
{

std::vector<std::uint8_t> readStateStream(Steinberg::IBStream* stream)
{
    std::vector<std::uint8_t> bytes;
    if (stream == nullptr)
        return bytes;
    for (int piece = 0; piece < kMaxStateStreamPieces; ++piece)
    {
        const std::size_t start = bytes.size();
        bytes.resize(start + kStateStreamPieceBytes);
        Steinberg::int32 read = 0;
        const Steinberg::tresult result =
            stream->read(bytes.data() + start, kStateStreamPieceBytes, &read);
        if (result != Steinberg::kResultOk || read <= 0)
        {
            // Drops the tail grown for this read: a failure after one full piece takes the size
            // from 32768 back to 16384.
            bytes.resize(start);
            break;
        }
        // A host that reports more than it was asked for gets no more than the piece.
        bytes.resize(start + static_cast<std::size_t>(std::min(read, kStateStreamPieceBytes)));
        if (read < kStateStreamPieceBytes)
            break;
    }
    return bytes;
}

} // namespace PalvoroNQ
