// The controller's operations on its layer slots: picking, importing and relinking samples,
// loading a kit into the layers, clearing a layer and saving the layers as a user kit.
#include "core/UserFolder.h"
#include "kit/KitFile.h"
#include "kit/SampleIndex.h"
#include "kit/Sha256.h"
#include "kit/WavReader.h"
#include "model/ParamTable.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "plugin/PalvoroNQController.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace PalvoroNQ
{

namespace fs = std::filesystem;

namespace
{

constexpr const char* kCopySamplesFileName = "copy-samples.txt";
// The switch is one small number; a larger file reads as no switch (copying on).
constexpr std::uint64_t kCopySamplesReadLimit = 4096;

bool validLayer(std::int32_t layer)
{
    return layer >= 0 && layer < std::int32_t(kKitSlotCount);
}

// <user folder>/samples, created when missing; empty without a user folder.
fs::path sampleFolder()
{
    const fs::path user = documentsFolderPath();
    if (user.empty())
        return {};
    const fs::path folder = user / "samples";
    std::error_code ignored;
    fs::create_directories(folder, ignored); // a failure shows when the file is written
    return folder;
}

KitLayer sampleSlot(std::string name, std::string stored, std::string digest, std::uint64_t size)
{
    KitLayer slot;
    slot.present = true;
    slot.name = std::move(name);
    KitZone zone;
    zone.samples.push_back({std::move(stored), std::move(digest), size, 0.0});
    slot.zones.push_back(std::move(zone));
    return slot;
}

// The last component of a path text with both '/' and '\' as separators, whatever the platform:
// a name from the page or another computer never reaches into another folder.
std::string finalComponent(const std::string& text)
{
    const std::size_t separator = text.find_last_of("/\\");
    return separator == std::string::npos ? text : text.substr(separator + 1);
}

// A dropped file keeps its own name only when that is a plain file name ending in ".wav", in
// this case; a NUL byte would cut the name short at the file system, and on Windows a drive
// ("C:x.wav") would put the file outside the samples folder, a stream or a device nowhere.
bool keepsItsName(const std::string& fileName)
{
    return !fileName.empty() && fileName.find('\0') == std::string::npos &&
           platform::isPlainFileName(fileName) && utf8ToPath(fileName).extension() == ".wav";
}

bool isKitFolderByte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '_';
}

} // namespace

bool PalvoroNQController::readCopySamplesFlag()
{
    const fs::path user = documentsFolderPath();
    if (user.empty())
        return true;
    // Read only as a regular file: a pipe in its place must not block the user interface.
    std::vector<std::uint8_t> bytes;
    if (!readWholeFile(user / kCopySamplesFileName, bytes, kCopySamplesReadLimit))
        return true;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    long long value = 0;
    if (!(in >> value))
        return true;
    return value != 0;
}

void PalvoroNQController::writeCopySamplesFlag(bool on)
{
    const fs::path user = documentsFolderPath();
    if (user.empty())
        return;
    std::error_code ignored;
    fs::create_directories(user, ignored);
    platform::replaceFile(user / kCopySamplesFileName, on ? "1\n" : "0\n",
                          platform::LineEnds::platform);
}

std::string PalvoroNQController::readSampleFile(const fs::path& path, std::string& digest,
                                                std::uint64_t& size, std::string& error)
{
    std::vector<std::uint8_t> bytes;
    if (!readWholeFile(path, bytes, kMaxHashedFileBytes))
    {
        error = "can't read " + pathToUtf8(path);
        return {};
    }
    WavData wav;
    if (!readWav(bytes, wav, error))
        return {};
    digest = sha256Hex(bytes.data(), bytes.size());
    size = bytes.size();
    return relativeToDocuments(path);
}

bool PalvoroNQController::loadSampleFile(std::int32_t layer, const std::string& path,
                                         std::string& error)
{
    if (!validLayer(layer))
        return false;
    const fs::path picked = utf8ToPath(path);
    std::string digest;
    std::uint64_t size = 0;
    std::string stored = readSampleFile(picked, digest, size, error);
    if (stored.empty())
        return false;

    if (readCopySamplesFlag())
    {
        const fs::path folder = sampleFolder();
        if (!folder.empty())
        {
            const SampleTarget target = sampleCopyTarget(folder, picked.filename(), digest);
            // After a failed copy the slot names the picked file where it lies.
            if (target.exists || copySampleFile(picked, target.path))
            {
                stored = relativeToDocuments(target.path);
                SampleIndex::instance().add(digest, target.path);
            }
        }
    }

    kitState[std::size_t(layer)] = sampleSlot(pathToUtf8(picked.stem()), stored, digest, size);
    sendKit();
    setParamAndNotify(layerParamId(layer, LayerSlot::kSource), 0.0); // Sample
    setParamAndNotify(layerParamId(layer, LayerSlot::kEnabled), 1.0);
    return true;
}

bool PalvoroNQController::importSampleBytes(std::int32_t layer, const std::string& name,
                                            std::span<const std::uint8_t> bytes, std::string& error)
{
    if (!validLayer(layer))
        return false;
    WavData wav;
    if (!readWav(bytes, wav, error))
        return false;
    const std::string digest = sha256Hex(bytes.data(), bytes.size());

    std::string fileName = finalComponent(name);
    if (!keepsItsName(fileName))
        fileName = digest.substr(0, 12) + ".wav";
    const fs::path folder = sampleFolder();
    if (folder.empty())
    {
        error = "can't write " + fileName;
        return false;
    }
    const SampleTarget target = sampleCopyTarget(folder, utf8ToPath(fileName), digest);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!target.exists && !platform::replaceFile(target.path, text))
    {
        error = "can't write " + pathToUtf8(target.path);
        return false;
    }
    SampleIndex::instance().add(digest, target.path);

    // Named after the file name chosen above, never after the form with the added digits.
    std::string slotName = fileName.substr(0, fileName.size() - 4);
    kitState[std::size_t(layer)] =
        sampleSlot(std::move(slotName), relativeToDocuments(target.path), digest, bytes.size());
    sendKit();
    setParamAndNotify(layerParamId(layer, LayerSlot::kSource), 0.0); // Sample
    setParamAndNotify(layerParamId(layer, LayerSlot::kEnabled), 1.0);
    return true;
}

bool PalvoroNQController::relinkMissingSample(std::int32_t layer, const std::string& path,
                                              std::string& error)
{
    if (!validLayer(layer) || !kitState[std::size_t(layer)].present)
        return false;
    std::string digest;
    std::uint64_t size = 0;
    const std::string stored = readSampleFile(utf8ToPath(path), digest, size, error);
    if (stored.empty())
        return false;
    const std::string chosenName = finalComponent(path);

    KitLayer slot = kitState[std::size_t(layer)];
    std::vector<std::vector<bool>> missing;
    for (const KitZone& zone : slot.zones)
    {
        std::vector<bool>& flags = missing.emplace_back();
        for (const KitSampleRef& ref : zone.samples)
            flags.push_back(resolveSamplePath(ref).empty());
    }
    const auto relink = [&](KitSampleRef& ref)
    {
        ref.file = stored;
        ref.sha256 = digest;
        ref.size = size;
    };

    bool changed = false;
    for (std::size_t z = 0; z < slot.zones.size(); ++z)
        for (std::size_t s = 0; s < slot.zones[z].samples.size(); ++s)
        {
            KitSampleRef& ref = slot.zones[z].samples[s];
            if (missing[z][s] && finalComponent(ref.file) == chosenName)
            {
                relink(ref);
                changed = true;
            }
        }
    // No missing file of that name: the chosen file stands for the first missing one of each
    // zone.
    if (!changed)
        for (std::size_t z = 0; z < slot.zones.size(); ++z)
        {
            const auto first = std::find(missing[z].begin(), missing[z].end(), true);
            if (first != missing[z].end())
            {
                relink(slot.zones[z].samples[std::size_t(first - missing[z].begin())]);
                changed = true;
            }
        }
    if (!changed)
        return false;
    kitState[std::size_t(layer)] = std::move(slot);
    sendKit();
    return true;
}

bool PalvoroNQController::loadKitIntoLayers(const std::string& path, std::string& error)
{
    KitFile kit;
    if (!readKitFile(utf8ToPath(path), kit, error))
        return false;
    const std::size_t count = std::min(kit.layers.size(), kKitSlotCount);
    for (std::size_t n = 0; n < count; ++n)
    {
        kitState[n] = std::move(kit.layers[n]);
        const auto layer = std::int32_t(n);
        setParamAndNotify(layerParamId(layer, LayerSlot::kSource), 0.0); // Sample
        setParamAndNotify(layerParamId(layer, LayerSlot::kEnabled), 1.0);
    }
    sendKit();
    return true;
}

void PalvoroNQController::clearLayer(std::int32_t layer)
{
    if (!validLayer(layer))
        return;
    kitState[std::size_t(layer)] = KitLayer{};
    sendKit();
}

bool PalvoroNQController::saveUserKit(const std::string& name, std::string& error)
{
    // Only letters, digits, blanks, '-' and '_' survive: no separator and no dot, so the kit
    // folder lies directly in "kits".
    std::string folderName;
    for (const char c : name)
        if (isKitFolderByte(static_cast<unsigned char>(c)))
            folderName += c;
    if (folderName.empty())
    {
        error = "a kit needs a name";
        return false;
    }
    if (std::none_of(kitState.begin(), kitState.end(),
                     [](const KitLayer& slot) { return slot.present; }))
    {
        error = "no Sample layer has samples";
        return false;
    }
    const fs::path user = documentsFolderPath();
    if (user.empty())
    {
        error = "can't create " + folderName;
        return false;
    }
    return writeKitFolder(user / "kits" / utf8ToPath(folderName), name, kitState, error);
}

} // namespace PalvoroNQ
