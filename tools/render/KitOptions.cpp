/*
 * Turns the user's kit choices into kit structures and finds which sample to name when a slot
 * fails to load. sampleSlot and failedReference both judge a file by reading it whole, with the
 * same size limit, and decoding it as WAV. Unusable input ends in badInput, and the code after
 * each such call relies on it not returning.
 */
#include "render/KitOptions.h"

#include "render/RenderError.h"

#include "kit/SampleIndex.h"
#include "kit/Sha256.h"
#include "kit/WavReader.h"
#include "core/UserFolder.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace nqrender
{

namespace fs = std::filesystem;

namespace
{
constexpr std::uint64_t kMaxKitStateBytes = 16u * 1024 * 1024;

bool loads(const fs::path& path)
{
    std::vector<std::uint8_t> bytes;
    // An empty path counts as not loading and is not opened.
    if (path.empty() || !PalvoroNQ::readWholeFile(path, bytes, PalvoroNQ::kMaxHashedFileBytes))
        return false;
    PalvoroNQ::WavData wav;
    std::string error;
    return PalvoroNQ::readWav(bytes, wav, error);
}
} // namespace

int layerIndexOf(const std::string& letter)
{
    if (letter.size() != 1)
        return -1;
    const char c = letter[0];
    if (c >= 'A' && c <= 'D')
        return c - 'A';
    if (c >= 'a' && c <= 'd')
        return c - 'a';
    return -1;
}

PalvoroNQ::KitLayer sampleSlot(const std::string& file)
{
    const fs::path path = PalvoroNQ::utf8ToPath(file);
    std::vector<std::uint8_t> bytes;
    if (!PalvoroNQ::readWholeFile(path, bytes, PalvoroNQ::kMaxHashedFileBytes))
        badInput("sample " + file + ": cannot read it");
    PalvoroNQ::WavData wav;
    std::string error;
    if (!PalvoroNQ::readWav(bytes, wav, error))
        badInput("sample " + file + ": " + error);

    std::error_code ec;
    // The path falls back in steps: canonical if it can be had, else absolute, else as given. ec
    // is reused, so when the zone is built it speaks for weakly_canonical alone.
    fs::path absolute = fs::absolute(path, ec);
    if (ec)
        absolute = path;
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    PalvoroNQ::KitLayer slot;
    slot.present = true;
    slot.name = PalvoroNQ::pathToUtf8(path.stem());
    // Digest and size come from the same bytes that were just decoded, so they describe exactly
    // the content that passed the check.
    slot.zones.push_back(PalvoroNQ::KitZone{
        1,
        127,
        {PalvoroNQ::KitSampleRef{PalvoroNQ::pathToGenericUtf8(ec ? absolute : canonical),
                                 PalvoroNQ::sha256Hex(bytes.data(), bytes.size()), bytes.size(),
                                 0.0}}});
    return slot;
}

PalvoroNQ::KitState readKitStateFile(const std::string& file)
{
    std::vector<std::uint8_t> bytes;
    if (!PalvoroNQ::readWholeFile(PalvoroNQ::utf8ToPath(file), bytes, kMaxKitStateBytes))
        badInput("kit state " + file + ": cannot read it");
    PalvoroNQ::KitState state;
    if (!PalvoroNQ::parseKitState(std::string(bytes.begin(), bytes.end()), state))
        badInput("kit state " + file + ": not a kit-state text");
    return state;
}

std::string failedReference(const PalvoroNQ::KitLayer& slot)
{
    // Stays the answer when every reference loads here; a slot without references gives an empty
    // string.
    std::string first;
    for (const PalvoroNQ::KitZone& zone : slot.zones)
        for (const PalvoroNQ::KitSampleRef& ref : zone.samples)
        {
            // A reference without a file name is reported by its digest.
            const std::string name = ref.file.empty() ? "sha256 " + ref.sha256 : ref.file;
            if (first.empty())
                first = name;
            if (!loads(PalvoroNQ::resolveSamplePath(ref)))
                return name;
        }
    return first;
}

} // namespace nqrender
