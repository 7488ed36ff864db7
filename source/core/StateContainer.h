#pragma once

// The byte format of both state blobs the host keeps in its projects (the processor's PNQ1 and
// the controller's PNQG), and the little-endian writer and length-checking reader every record
// of this kind is built with. These bytes outlive every version of the code: change nothing here
// without a golden test that shows old blobs still read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace PalvoroNQ
{

// A four-character code as a 32-bit value whose most significant byte is the first character.
// Written little-endian like any integer, its bytes stand reversed in a blob.
consteval std::uint32_t fourCharCode(const char (&code)[5])
{
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr std::uint32_t kProcessorStateMagic = fourCharCode("PNQ1");
inline constexpr std::uint32_t kControllerStateMagic = fourCharCode("PNQG");
inline constexpr std::uint32_t kStateMarker = fourCharCode("PNQX");
inline constexpr std::uint32_t kStateVersion = 1;
inline constexpr std::uint32_t kStateChunkVersion = 1;

// Chunk ids of the processor blob.
inline constexpr std::uint32_t kChunkParams = fourCharCode("PARM");
inline constexpr std::uint32_t kChunkMeta = fourCharCode("META");
inline constexpr std::uint32_t kChunkKit = fourCharCode("KIT ");
inline constexpr std::uint32_t kChunkFingerprint = fourCharCode("FPRT");
inline constexpr std::uint32_t kChunkTemplate = fourCharCode("TMPL");
// Chunk ids of the controller blob.
inline constexpr std::uint32_t kChunkUiSize = fourCharCode("UISZ");
inline constexpr std::uint32_t kChunkView = fourCharCode("VIEW");
inline constexpr std::uint32_t kChunkPreset = fourCharCode("PRST");

static_assert(kStateMarker == 0x504E5158u);
static_assert(kProcessorStateMagic == 0x504E5131u);
static_assert(kControllerStateMagic == 0x504E5147u);

// Readers take at most this many chunks from a blob, whatever its count says.
inline constexpr std::uint32_t kMaxStateChunks = 4096;
// An id-value payload claiming more pairs than this is refused.
inline constexpr std::uint32_t kMaxIdValuePairs = 65536;

// The code's characters from the first down, bytes outside 0x20..0x7E shown as '?'. For
// diagnostics only.
std::string fourCharCodeText(std::uint32_t code);

// One chunk of a state blob, owning its payload.
struct StateChunk
{
    std::uint32_t id = 0;
    std::uint32_t version = kStateChunkVersion;
    std::vector<std::uint8_t> bytes;

    bool operator==(const StateChunk&) const = default;
};

// Appends little-endian values to a growable byte vector; the finished vector is the blob or
// payload. Runs only on the user-interface thread (it allocates).
class StateWriter
{
  public:
    void putU8(std::uint8_t value);
    // Signed 32-bit values go through putU32 as their two's-complement bits.
    void putU32(std::uint32_t value);
    void putF32(float value);
    void putF64(double value);
    // A 32-bit byte length, then the bytes: no terminator, no padding.
    void putString(std::string_view text);
    void putBytes(const void* data, std::size_t count);
    void putBytes(std::span<const std::uint8_t> bytes) { putBytes(bytes.data(), bytes.size()); }

    void reserve(std::size_t bytes) { data_.reserve(bytes); }
    std::size_t size() const { return data_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return data_; }
    // Moves the bytes out; the writer is empty afterwards.
    std::vector<std::uint8_t> take();

  private:
    std::vector<std::uint8_t> data_;
};

// A read cursor over bytes it does not own (keep them alive while reading). Every read checks
// its length against what remains. The ok flag is sticky: the first read that does not fit
// clears it, and from then on every read fails and leaves its output unchanged.
class StateReader
{
  public:
    StateReader(const std::uint8_t* data, std::size_t size) noexcept
        : data_(data), size_(data ? size : 0)
    {
    }
    explicit StateReader(std::span<const std::uint8_t> bytes) noexcept
        : StateReader(bytes.data(), bytes.size())
    {
    }

    bool getU8(std::uint8_t& out) noexcept;
    bool getU32(std::uint32_t& out) noexcept;
    bool getI32(std::int32_t& out) noexcept;
    bool getF32(float& out) noexcept;
    bool getF64(double& out) noexcept;
    // Fails when the length field does not fit, exceeds maxLength or exceeds what remains after
    // it; otherwise replaces `out` with the bytes.
    bool getString(std::string& out, std::size_t maxLength);
    bool getBytes(void* out, std::size_t count) noexcept;
    // Replaces `out` with the next `count` bytes.
    bool getBytes(std::vector<std::uint8_t>& out, std::size_t count);
    bool skip(std::size_t count) noexcept;

    std::size_t remaining() const noexcept { return size_ - position_; }
    std::size_t position() const noexcept { return position_; }
    bool ok() const noexcept { return ok_; }

  private:
    // Clears the ok flag when `count` bytes are not there (or it is already clear).
    bool take(std::size_t count) noexcept;

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
    bool ok_ = true;
};

// Header (magic, version, marker, chunk count) and the chunks in the given order.
std::vector<std::uint8_t> writeStateContainer(std::uint32_t magic, std::uint32_t version,
                                              const std::vector<StateChunk>& chunks);

// False, with `chunks` empty, for a blob under 8 bytes or with another magic. Otherwise stores
// the version and returns true, with whatever complete chunks follow a right marker (none
// after a wrong marker or a blob that ends before the count).
bool readStateContainer(const std::uint8_t* data, std::size_t size, std::uint32_t expectedMagic,
                        std::uint32_t& version, std::vector<StateChunk>& chunks);
inline bool readStateContainer(std::span<const std::uint8_t> blob, std::uint32_t expectedMagic,
                               std::uint32_t& version, std::vector<StateChunk>& chunks)
{
    return readStateContainer(blob.data(), blob.size(), expectedMagic, version, chunks);
}

// The part of a blob that begins at the marker. False (no chunks) when the marker is missing
// or wrong; a truncated chunk silently ends the list, keeping the complete ones before it.
bool readStateChunks(const std::uint8_t* data, std::size_t size, std::vector<StateChunk>& chunks);

// The first chunk with that id, or null.
const StateChunk* findStateChunk(const std::vector<StateChunk>& chunks, std::uint32_t id);

struct IdValuePair
{
    std::uint32_t id = 0;
    float value = 0.0f;

    bool operator==(const IdValuePair&) const = default;
};

// Pair count, the pairs, and an empty trailing part.
StateChunk makeIdValueChunk(std::uint32_t id, std::uint32_t version,
                            const std::vector<IdValuePair>& pairs);

// Pairs read before a failure stay in `pairs`; callers apply them whatever the result.
bool readIdValueChunk(const StateChunk& chunk, std::vector<IdValuePair>& pairs);

} // namespace PalvoroNQ
