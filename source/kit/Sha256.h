#pragma once

// SHA-256 digests: the identity of a sample file in kit states, kit files, preset kit lines, the
// sample index and the sample cache.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace PalvoroNQ
{

// The eight hash words, A to H.
using Sha256State = std::array<std::uint32_t, 8>;

inline constexpr Sha256State kSha256InitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Files above this size are not read for a digest; a file of exactly this size is.
inline constexpr std::uint64_t kMaxHashedFileBytes = 512ull * 1024 * 1024;

// Updates `state` by one 64-byte block.
void sha256Block(Sha256State& state, const std::uint8_t* block) noexcept;

// Updates `state` by `blockCount` consecutive 64-byte blocks; the same result as calling
// sha256Block on each, faster on long runs.
void sha256Blocks(Sha256State& state, const std::uint8_t* blocks, std::size_t blockCount) noexcept;

// The 64 lower-case hexadecimal digits of the digest of `length` bytes at `data` (null allowed
// when `length` is 0).
std::string sha256Hex(const void* data, std::size_t length);

// The digest text of a final state: each word as eight lower-case hexadecimal digits.
std::string sha256StateHex(const Sha256State& state);

// Reads the whole file (up to kMaxHashedFileBytes) and gives its digest and length. On failure
// (missing, unreadable, too large) returns false and leaves both outputs unchanged.
bool hashFile(const std::filesystem::path& path, std::string& digest, std::uint64_t& size);

// The path a stored sample path names (relative texts lie below the user folder) when a regular
// file (links followed) lies there and, unless `expectedSize` is 0, its size equals `expectedSize`;
// else an empty path. The contents are not hashed again.
std::filesystem::path matchingSampleFile(const std::string& storedPath, std::uint64_t expectedSize);

// The two block functions behind sha256Blocks, so that tests and benchmarks can compare them.
// The hardware one uses the x86 SHA extensions and may only be called when
// sha256HardwareSupported() is true.
void sha256BlocksPortable(Sha256State& state, const std::uint8_t* blocks,
                          std::size_t blockCount) noexcept;
bool sha256HardwareSupported() noexcept;
void sha256BlocksHardware(Sha256State& state, const std::uint8_t* blocks,
                          std::size_t blockCount) noexcept;

} // namespace PalvoroNQ
