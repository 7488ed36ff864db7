#pragma once

// A state blob read whole from the host's stream before any of it is parsed. The processor's
// setState and the controller's setComponentState and setState all read this way, so that both
// halves see the same bytes of the same stream. User-interface thread.

#include <cstdint>
#include <vector>

namespace Steinberg
{
class IBStream;
}

namespace PalvoroNQ
{

inline constexpr std::int32_t kStateStreamPieceBytes = 16384;
// 16 MiB in all; the rest of a longer stream is not read.
inline constexpr int kMaxStateStreamPieces = 1024;

// Reads pieces of 16 KiB, at most 1024 of them, and stops at the first failed or empty read
// (whose piece is dropped) or short read (whose bytes are kept). A null stream gives no bytes.
std::vector<std::uint8_t> readStateStream(Steinberg::IBStream* stream);

} // namespace PalvoroNQ
