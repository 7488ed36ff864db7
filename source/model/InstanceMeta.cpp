/*
 * Looks up drum type rows, shortens labels and converts InstanceMeta to and from bytes. The writer
 * and the reader are a pair: both go through the same fields in the same order, so a change to one
 * needs the same change in the other. Out-of-range drum types are tolerated on both paths, by
 * clamping or by falling back to the first row.
 */
#include "model/InstanceMeta.h"

#include "core/StateContainer.h"

#include <utility>

namespace PalvoroNQ
{

namespace
{

// Rows are indexed by the DrumType value, so their order must follow that enum.
constexpr DrumTypeInfo kDrumTypes[kDrumTypeCount] = {
    {"Other", 36, 20.0, 20000.0}, {"Kick", 36, 30.0, 300.0},   {"Snare", 38, 150.0, 20000.0},
    {"Tom 1", 50, 120.0, 600.0},  {"Tom 2", 48, 100.0, 500.0}, {"Tom 3", 47, 80.0, 400.0},
    {"Tom 4", 43, 60.0, 350.0},   {"Tom 5", 41, 50.0, 300.0},
};

// UTF-8 bytes after a character's first have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80.
constexpr bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
}

} // namespace

const DrumTypeInfo& drumTypeInfo(std::int32_t type)
{
    // This differs from clampDrumType: 9 gives "Other" here but 7 there.
    if (type < 1 || type >= kDrumTypeCount)
        return kDrumTypes[0];
    return kDrumTypes[type];
}

std::string limitLabel(std::string_view text)
{
    if (text.size() <= kMaxLabelBytes)
        return std::string(text);
    // A cut inside a character would leave text that is not UTF-8, which the page's JSON
    // replies then cannot carry.
    std::size_t cut = kMaxLabelBytes;
    // The text is longer than 64 bytes here, so text[64] exists. A two-byte character at 63 and 64
    // moves the cut to 63.
    while (cut > 0 && isContinuationByte(text[cut]))
        --cut;
    return std::string(text.substr(0, cut));
}

std::vector<std::uint8_t> writeInstanceMeta(const InstanceMeta& meta)
{
    StateWriter w;
    w.reserve(17 + meta.label.size());
    w.putU32(static_cast<std::uint32_t>(meta.drumType));
    w.putString(meta.label);
    w.putU32(static_cast<std::uint32_t>(meta.seed & 0xFFFFFFFFu));
    w.putU32(static_cast<std::uint32_t>(meta.seed >> 32));
    w.putU8(meta.keepDetection ? 1 : 0);
    return w.take();
}

bool readInstanceMeta(const std::uint8_t* data, std::size_t size, InstanceMeta& meta)
{
    StateReader r(data, size);
    std::int32_t drumType = 0;
    std::string label;
    std::uint32_t seedLow = 0;
    std::uint32_t seedHigh = 0;
    if (!r.getI32(drumType) || !r.getString(label, kMaxStoredLabelBytes) || !r.getU32(seedLow) ||
        !r.getU32(seedHigh))
        return false;
    std::uint8_t keep = 0;
    r.getU8(keep); // a record that ends before the flag reads as off

    // Locals are copied over only now, so that a failed read cannot leave a half-filled record.
    meta.drumType = clampDrumType(drumType);
    meta.label = std::move(label);
    meta.seed = (static_cast<std::uint64_t>(seedHigh) << 32) | seedLow;
    meta.keepDetection = keep != 0;
    return true;
}

} // namespace PalvoroNQ
