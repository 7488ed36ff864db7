/*
 * Turns typed values into little-endian bytes and back, and builds the chunked state blobs on top
 * of that. The writer appends to one vector; the reader moves a cursor that its length check
 * guards before every access. A container is written as a header followed by chunks, each carrying
 * its own length, so reading can go from one to the next without knowing the payloads. Id-value
 * payloads use the same writer and reader inside a chunk.
 */
#include "core/StateContainer.h"

#include <bit>
#include <cstring>
#include <utility>

namespace PalvoroNQ
{

namespace
{

// Assembles the value by shifts, so the result depends neither on the host's byte order nor on the
// alignment of `p`. The caller must have checked that four bytes are there.
std::uint32_t loadU32(const std::uint8_t* p) noexcept
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

} // namespace

std::string fourCharCodeText(std::uint32_t code)
{
    std::string text(4, '?');
    for (int i = 0; i < 4; ++i)
    {
        const auto byte = static_cast<unsigned char>((code >> (24 - 8 * i)) & 0xFFu);
        if (byte >= 0x20 && byte <= 0x7E)
            text[static_cast<std::size_t>(i)] = static_cast<char>(byte);
    }
    return text;
}

// --- StateWriter ---

void StateWriter::putU8(std::uint8_t value)
{
    data_.push_back(value);
}

void StateWriter::putU32(std::uint32_t value)
{
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value & 0xFFu),
                                   static_cast<std::uint8_t>((value >> 8) & 0xFFu),
                                   static_cast<std::uint8_t>((value >> 16) & 0xFFu),
                                   static_cast<std::uint8_t>((value >> 24) & 0xFFu)};
    data_.insert(data_.end(), bytes, bytes + 4);
}

void StateWriter::putF32(float value)
{
    // Stores the bit pattern, not a converted number: 1.0f is 0x3F800000 and lands as 00 00 80 3F.
    putU32(std::bit_cast<std::uint32_t>(value));
}

void StateWriter::putF64(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    // Low half first, so the eight bytes form one little-endian 64-bit value; getF64 joins the
    // halves in the same order.
    putU32(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
    putU32(static_cast<std::uint32_t>(bits >> 32));
}

void StateWriter::putString(std::string_view text)
{
    putU32(static_cast<std::uint32_t>(text.size()));
    putBytes(text.data(), text.size());
}

void StateWriter::putBytes(const void* data, std::size_t count)
{
    // An empty span may come with a null pointer, so nothing is done with `data` before this
    // check.
    if (count == 0)
        return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    data_.insert(data_.end(), p, p + count);
}

std::vector<std::uint8_t> StateWriter::take()
{
    std::vector<std::uint8_t> out;
    out.swap(data_);
    return out;
}

// --- StateReader ---

bool StateReader::take(std::size_t count) noexcept
{
    // Compares with what remains instead of adding to the position, so a huge count cannot wrap
    // around. It only checks: each getter advances the cursor itself after its read, which keeps
    // position_ at or below size_.
    if (!ok_ || count > remaining())
    {
        ok_ = false;
        return false;
    }
    return true;
}

bool StateReader::getU8(std::uint8_t& out) noexcept
{
    if (!take(1))
        return false;
    out = data_[position_];
    position_ += 1;
    return true;
}

bool StateReader::getU32(std::uint32_t& out) noexcept
{
    if (!take(4))
        return false;
    out = loadU32(data_ + position_);
    position_ += 4;
    return true;
}

bool StateReader::getI32(std::int32_t& out) noexcept
{
    std::uint32_t bits = 0;
    if (!getU32(bits))
        return false;
    out = std::bit_cast<std::int32_t>(bits);
    return true;
}

bool StateReader::getF32(float& out) noexcept
{
    std::uint32_t bits = 0;
    if (!getU32(bits))
        return false;
    out = std::bit_cast<float>(bits);
    return true;
}

bool StateReader::getF64(double& out) noexcept
{
    // One check for all eight bytes, so a value cut in half consumes nothing.
    if (!take(8))
        return false;
    const std::uint64_t low = loadU32(data_ + position_);
    const std::uint64_t high = loadU32(data_ + position_ + 4);
    out = std::bit_cast<double>(low | (high << 32));
    position_ += 8;
    return true;
}

bool StateReader::getString(std::string& out, std::size_t maxLength)
{
    if (!take(4))
        return false;
    const std::size_t length = loadU32(data_ + position_);
    // The cursor still stands on the length field, hence the 4 taken off; take(4) has ensured that
    // this cannot go below zero. With 10 bytes remaining, a length of up to 6 fits.
    if (length > maxLength || length > remaining() - 4)
    {
        ok_ = false;
        return false;
    }
    position_ += 4;
    out.assign(reinterpret_cast<const char*>(data_ + position_), length);
    position_ += length;
    return true;
}

bool StateReader::getBytes(void* out, std::size_t count) noexcept
{
    if (!take(count))
        return false;
    if (count > 0)
        std::memcpy(out, data_ + position_, count);
    position_ += count;
    return true;
}

bool StateReader::getBytes(std::vector<std::uint8_t>& out, std::size_t count)
{
    if (!take(count))
        return false;
    // The check above comes before this allocation, so a false length in a blob cannot request
    // more memory than the blob itself holds.
    out.assign(data_ + position_, data_ + position_ + count);
    position_ += count;
    return true;
}

bool StateReader::skip(std::size_t count) noexcept
{
    if (!take(count))
        return false;
    position_ += count;
    return true;
}

// --- Container ---

std::vector<std::uint8_t> writeStateContainer(std::uint32_t magic, std::uint32_t version,
                                              const std::vector<StateChunk>& chunks)
{
    // Four 32-bit header fields, then three per chunk (id, version, length) before its payload:
    // one chunk of 5 bytes makes 16 + 12 + 5 = 33.
    std::size_t total = 16;
    for (const auto& chunk : chunks)
        total += 12 + chunk.bytes.size();

    StateWriter w;
    w.reserve(total);
    w.putU32(magic);
    w.putU32(version);
    w.putU32(kStateMarker);
    w.putU32(static_cast<std::uint32_t>(chunks.size()));
    for (const auto& chunk : chunks)
    {
        w.putU32(chunk.id);
        w.putU32(chunk.version);
        w.putU32(static_cast<std::uint32_t>(chunk.bytes.size()));
        w.putBytes(chunk.bytes);
    }
    return w.take();
}

bool readStateContainer(const std::uint8_t* data, std::size_t size, std::uint32_t expectedMagic,
                        std::uint32_t& version, std::vector<StateChunk>& chunks)
{
    chunks.clear();
    if (data == nullptr || size < 4 || loadU32(data) != expectedMagic)
        return false;
    if (size < 8)
        return false;
    // Set only once the magic has matched; on a false return the caller's value stays as it was.
    version = loadU32(data + 4);
    // A wrong marker or a missing count is a valid blob without chunks.
    readStateChunks(data + 8, size - 8, chunks);
    return true;
}

bool readStateChunks(const std::uint8_t* data, std::size_t size, std::vector<StateChunk>& chunks)
{
    chunks.clear();
    if (data == nullptr || size < 4 || loadU32(data) != kStateMarker)
        return false;
    if (size < 8)
        return true;

    StateReader r(data, size);
    // Neither this skip nor the count's read can fail, since at least 8 bytes were found above.
    r.skip(4);
    std::uint32_t count = 0;
    r.getU32(count);
    const std::uint32_t taken = count < kMaxStateChunks ? count : kMaxStateChunks;
    for (std::uint32_t i = 0; i < taken; ++i)
    {
        StateChunk chunk;
        std::uint32_t length = 0;
        if (!r.getU32(chunk.id) || !r.getU32(chunk.version) || !r.getU32(length))
            break;
        // A chunk joins the list only after its whole payload was read, so a cut one is dropped
        // together with its id and version.
        if (!r.getBytes(chunk.bytes, length))
            break;
        chunks.push_back(std::move(chunk));
    }
    return true;
}

const StateChunk* findStateChunk(const std::vector<StateChunk>& chunks, std::uint32_t id)
{
    // The result points into `chunks` and holds only as long as that vector is neither changed nor
    // destroyed.
    for (const auto& chunk : chunks)
        if (chunk.id == id)
            return &chunk;
    return nullptr;
}

StateChunk makeIdValueChunk(std::uint32_t id, std::uint32_t version,
                            const std::vector<IdValuePair>& pairs)
{
    StateWriter w;
    w.reserve(8 + 8 * pairs.size());
    w.putU32(static_cast<std::uint32_t>(pairs.size()));
    for (const auto& pair : pairs)
    {
        w.putU32(pair.id);
        w.putF32(pair.value);
    }
    // Length of the trailing part, which readIdValueChunk requires even when it is zero and skips
    // by the size given here.
    w.putU32(0);
    return StateChunk{id, version, w.take()};
}

bool readIdValueChunk(const StateChunk& chunk, std::vector<IdValuePair>& pairs)
{
    pairs.clear();
    StateReader r(chunk.bytes);
    std::uint32_t count = 0;
    if (!r.getU32(count) || count > kMaxIdValuePairs)
        return false;
    // Reserve only what the payload can hold, whatever the count claims.
    const std::size_t fits = r.remaining() / 8;
    // Eight bytes per pair: a 20-byte remainder reserves at most 2, even if the count says 60000.
    // The loop then fails at the third pair.
    pairs.reserve(count < fits ? count : fits);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        IdValuePair pair;
        if (!r.getU32(pair.id) || !r.getF32(pair.value))
            return false;
        pairs.push_back(pair);
    }
    std::uint32_t trailing = 0;
    if (!r.getU32(trailing))
        return false;
    return r.skip(trailing);
}

} // namespace PalvoroNQ
