/*
 * Computes SHA-256 digests as lower-case hex text and checks stored sample paths against the disk.
 * The one-shot hash feeds whole 64-byte blocks straight from the caller's buffer, then pads the
 * remainder in a small local one; both pass through the same block function, which uses the
 * processor's SHA instructions where present and portable rounds elsewhere. Either way the state
 * goes in and out as eight plain words in standard order, so the two are interchangeable between
 * blocks. The file helpers add the size limit and the user-folder path rules.
 */
#include "kit/Sha256.h"

#include "core/UserFolder.h"

#include <cstring>
#include <system_error>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Left undefined on other processors, where the #if tests below read it as 0 and the intrinsics
// drop out.
#define PALVORO_SHA256_X86 1
#endif

namespace PalvoroNQ
{
namespace
{

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) noexcept
{
    // n must lie in 1 to 31, as in all uses here; 0 would shift by 32, which is undefined.
    return (x >> n) | (x << (32 - n));
}

constexpr std::uint32_t loadBigEndian(const std::uint8_t* p) noexcept
{
    // Bytes 61 62 63 80 give 0x61626380 on any host. Widening before the shift keeps a high first
    // byte out of the sign bit of int.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

constexpr std::uint32_t bigSigma0(std::uint32_t x) noexcept
{
    return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22);
}
constexpr std::uint32_t bigSigma1(std::uint32_t x) noexcept
{
    return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25);
}
// In the two small sigmas the last term is a shift, not a rotation, so its low bits drop out.
constexpr std::uint32_t smallSigma0(std::uint32_t x) noexcept
{
    return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3);
}
constexpr std::uint32_t smallSigma1(std::uint32_t x) noexcept
{
    return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}
// Ch and Maj of the standard, each in a form with one operation fewer.
constexpr std::uint32_t choose(std::uint32_t e, std::uint32_t f, std::uint32_t g) noexcept
{
    // Where a bit of e is set the result takes f's bit, otherwise g's: g ^ (f ^ g) is f.
    return g ^ (e & (f ^ g));
}
constexpr std::uint32_t majority(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept
{
    return (a & b) | (c & (a | b));
}

// One round with the eight working variables renamed rather than moved: the caller rotates the
// argument order, so only d and h are written.
#define PALVORO_SHA256_ROUND(a, b, c, d, e, f, g, h, t)                                            \
    do                                                                                             \
    {                                                                                              \
        const std::uint32_t t1 = h + bigSigma1(e) + choose(e, f, g) + kRoundConstants[t] + w[t];   \
        d += t1;                                                                                   \
        h = t1 + bigSigma0(a) + majority(a, b, c);                                                 \
    } while (false)

void compressPortable(Sha256State& h, const std::uint8_t* block) noexcept
{
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = loadBigEndian(block + 4 * t);
    // Must run upwards, since each word needs the one two places before it: W[16] comes from
    // W[14], W[9], W[1] and W[0], but W[18] already needs W[16].
    for (int t = 16; t < 64; ++t)
        w[t] = smallSigma1(w[t - 2]) + w[t - 7] + smallSigma0(w[t - 15]) + w[t - 16];

    // The eighth variable is called k because h is the state here.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    // A round leaves the new a in its last variable and the new e in its fourth, so the next call
    // names k first. After eight rounds every name is back in its place, which is why the loop
    // steps by 8.
    for (int t = 0; t < 64; t += 8)
    {
        PALVORO_SHA256_ROUND(a, b, c, d, e, f, g, k, t + 0);
        PALVORO_SHA256_ROUND(k, a, b, c, d, e, f, g, t + 1);
        PALVORO_SHA256_ROUND(g, k, a, b, c, d, e, f, t + 2);
        PALVORO_SHA256_ROUND(f, g, k, a, b, c, d, e, t + 3);
        PALVORO_SHA256_ROUND(e, f, g, k, a, b, c, d, t + 4);
        PALVORO_SHA256_ROUND(d, e, f, g, k, a, b, c, t + 5);
        PALVORO_SHA256_ROUND(c, d, e, f, g, k, a, b, t + 6);
        PALVORO_SHA256_ROUND(b, c, d, e, f, g, k, a, t + 7);
    }
    // Adds the result to the state the block started from; this links each block to those before
    // it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

#undef PALVORO_SHA256_ROUND

#if PALVORO_SHA256_X86

// The SHA extensions keep the state as two vectors, ABEF and CDGH (A in the top lane), and do two
// rounds per instruction with the message words already added to the round constants.
__attribute__((target("sha,sse4.1"))) void
compressHardware(Sha256State& h, const std::uint8_t* blocks, std::size_t blockCount) noexcept
{
    // Reverses the bytes within each 32-bit lane, since the message words are big-endian and the
    // processor loads them little-endian.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);

    // h[0..3] = A B C D and h[4..7] = E F G H, low lane first.
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data()));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + 4));
    abcd = _mm_shuffle_epi32(abcd, 0xB1);             // B A D C
    efgh = _mm_shuffle_epi32(efgh, 0x1B);             // H G F E
    __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);    // F E B A
    __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0); // H G D C

    for (std::size_t n = 0; n < blockCount; ++n, blocks += 64)
    {
        const __m128i savedAbef = abef;
        const __m128i savedCdgh = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);

#pragma GCC unroll 16
        // Each pass does four rounds, 16 passes making 64. m is a ring of the last 16 message
        // words: at r = 5 the slot m[1] holds W[4..7], no longer needed afterwards, and receives
        // W[20..23].
        for (int r = 0; r < 16; ++r)
        {
            if (r >= 4)
            {
                // W[t..t+3] from W[t-16..t-13] (m[r&3]), W[t-15..t-12], W[t-7..t-4], W[t-4..t-1].
                __m128i next = _mm_sha256msg1_epu32(m[r & 3], m[(r + 1) & 3]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(m[(r + 3) & 3], m[(r + 2) & 3], 4));
                m[r & 3] = _mm_sha256msg2_epu32(next, m[(r + 3) & 3]);
            }
            const __m128i wk = _mm_add_epi32(
                m[r & 3],
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * r)));
            // Two rounds turn the old ABEF into the new CDGH, so only one vector is computed and
            // the names swap roles: after this line cdgh holds the new ABEF. The second
            // instruction swaps them back, with 0x0E bringing the upper two words of wk into the
            // low lanes it reads.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
        }
        abef = _mm_add_epi32(abef, savedAbef);
        cdgh = _mm_add_epi32(cdgh, savedCdgh);
    }

    const __m128i abefInOrder = _mm_shuffle_epi32(abef, 0x1B); // A B E F
    const __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);        // G H C D
    abcd = _mm_blend_epi16(abefInOrder, ghcd, 0xF0);           // A B C D
    efgh = _mm_alignr_epi8(ghcd, abefInOrder, 8);              // E F G H
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data() + 4), efgh);
}

bool detectHardware() noexcept
{
    __builtin_cpu_init();
    // All three are needed: SSSE3 for the byte shuffle and alignr, SSE4.1 for the blend, SHA for
    // the rounds. Running compressHardware without them would raise an illegal instruction.
    return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") &&
           __builtin_cpu_supports("ssse3");
}

#endif

bool hardwareAvailable() noexcept
{
#if PALVORO_SHA256_X86
    // Detected once; the language makes the first call thread-safe.
    static const bool available = detectHardware();
    return available;
#else
    return false;
#endif
}

} // namespace

void sha256BlocksPortable(Sha256State& state, const std::uint8_t* blocks,
                          std::size_t blockCount) noexcept
{
    for (std::size_t n = 0; n < blockCount; ++n)
        compressPortable(state, blocks + 64 * n);
}

bool sha256HardwareSupported() noexcept
{
    return hardwareAvailable();
}

void sha256BlocksHardware(Sha256State& state, const std::uint8_t* blocks,
                          std::size_t blockCount) noexcept
{
#if PALVORO_SHA256_X86
    // Tested here as well, so callers may use this function on any processor and get the portable
    // result.
    if (hardwareAvailable())
    {
        compressHardware(state, blocks, blockCount);
        return;
    }
#endif
    sha256BlocksPortable(state, blocks, blockCount);
}

void sha256Blocks(Sha256State& state, const std::uint8_t* blocks, std::size_t blockCount) noexcept
{
    if (blockCount == 0)
        return;
    sha256BlocksHardware(state, blocks, blockCount);
}

void sha256Block(Sha256State& state, const std::uint8_t* block) noexcept
{
    sha256Blocks(state, block, 1);
}

std::string sha256StateHex(const Sha256State& state)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    // The top nibble comes first: 0x6a09e667 shifts by 28 for "6", by 24 for "a", and ends with
    // "7" at shift 0.
    for (std::size_t word = 0; word < 8; ++word)
        for (int nibble = 0; nibble < 8; ++nibble)
            text[word * 8 + std::size_t(nibble)] = digits[(state[word] >> (28 - 4 * nibble)) & 0xF];
    return text;
}

std::string sha256Hex(const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Sha256State state = kSha256InitialState;
    const std::size_t fullBlocks = length / 64;
    sha256Blocks(state, bytes, fullBlocks);

    // The tail, the 0x80 marker and the bit length fill one block, or two when fewer than nine
    // bytes remain after the tail.
    std::uint8_t tail[128] = {};
    const std::size_t rest = length - fullBlocks * 64;
    // With no remainder the copy is skipped, so empty input may come with a null pointer.
    if (rest > 0)
        std::memcpy(tail, bytes + fullBlocks * 64, rest);
    tail[rest] = 0x80;
    // The marker takes one byte and the length eight: 55 remaining bytes fill 64 exactly, while 56
    // need a second block.
    const std::size_t tailBytes = rest + 9 <= 64 ? 64 : 128;
    const std::uint64_t bitLength = std::uint64_t(length) * 8;
    // Writes the length big-endian from the last byte backwards: 3 bytes are 24 bits, so the final
    // byte is 0x18 and the seven before it stay 0.
    for (int i = 0; i < 8; ++i)
        tail[tailBytes - 1 - std::size_t(i)] = std::uint8_t(bitLength >> (8 * i));
    sha256Blocks(state, tail, tailBytes / 64);
    return sha256StateHex(state);
}

bool hashFile(const std::filesystem::path& path, std::string& digest, std::uint64_t& size)
{
    std::vector<std::uint8_t> bytes;
    // On failure both outputs keep their old values.
    if (!readWholeFile(path, bytes, kMaxHashedFileBytes))
        return false;
    digest = sha256Hex(bytes.data(), bytes.size());
    // Taken from the bytes that were hashed rather than asked of the file system, so size and
    // digest describe the same contents.
    size = bytes.size();
    return true;
}

// Judges a stored path by file type and size, without hashing the contents; an empty result means
// no match.
std::filesystem::path matchingSampleFile(const std::string& storedPath, std::uint64_t expectedSize)
{
    const std::filesystem::path path = resolveUserPath(storedPath);
    if (path.empty())
        return {};
    std::error_code error;
    // Follows links, so a link to a regular file passes and a folder does not.
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::is_regular_file(status))
        return {};
    // 0 stands for an unknown size, and any regular file then matches.
    if (expectedSize == 0)
        return path;
    const std::uintmax_t actual = std::filesystem::file_size(path, error);
    if (error || actual != expectedSize)
        return {};
    return path;
}

} // namespace PalvoroNQ
