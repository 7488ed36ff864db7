#include "kit/KitFile.h"

#include "kit/SampleIndex.h"
#include "kit/Sha256.h"
#include "platform/Files.h"
#include "core/UserFolder.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>

namespace PalvoroNQ
{

namespace fs = std::filesystem;

namespace
{

using json = nlohmann::json;

constexpr const char* kKitFormat = "palvoronq.kit";
constexpr const char* kKitFileName = "kit.json";

// Null when the key is absent or its value isn't a string. The pointer refers into the JSON
// object, so it must not outlive it.
const std::string* stringMember(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : it->get_ptr<const json::string_t*>();
}

// The version as the text of its integer, when it is above 1; nullopt when the file may be read.
// Floating values are truncated toward zero and booleans count as 0 or 1, as everywhere in the
// kit texts; any other type counts as absent (version 1).
std::optional<std::string> newerVersion(const json& document)
{
    const auto it = document.find("version");
    if (it == document.end())
        return std::nullopt;
    // Unsigned comes first because the signed accessor also matches unsigned numbers and would
    // show those above 2^63 - 1 as negative.
    if (const auto* u = it->get_ptr<const json::number_unsigned_t*>())
        return *u > 1 ? std::optional(std::to_string(*u)) : std::nullopt;
    if (const auto* i = it->get_ptr<const json::number_integer_t*>())
        return *i > 1 ? std::optional(std::to_string(*i)) : std::nullopt;
    if (const auto* f = it->get_ptr<const json::number_float_t*>())
    {
        // 1.9 truncates to 1 and may be read, while 2.5 is reported as "2". The largest double has
        // 309 digits, so the buffer below holds any finite value.
        const double t = std::trunc(*f);
        if (!(t > 1.0)) // NaN included
            return std::nullopt;
        char text[400];
        std::snprintf(text, sizeof text, "%.0f", t);
        return std::string(text);
    }
    return std::nullopt;
}

// Looks at the path itself without following a link, so a dangling link still counts as something
// there. A status that can't be read counts as nothing.
bool somethingExists(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// "layerA" for slot 0, whatever the other slots hold.
std::string layerFolderName(std::size_t slot)
{
    return std::string("layer") + char('A' + slot);
}

// A link in the kit folder under a layer folder's name, whatever it points to. Such a folder may
// come with a kit unpacked from an archive; copies made through it would land outside the kit.
bool isLink(const fs::path& path)
{
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

} // namespace

// Clears `out` first, so a failed read never leaves an earlier kit in it. Use the result only when
// this returns true: the last check fails with the name and drum already filled in.
bool readKitFile(const fs::path& path, KitFile& out, std::string& error)
{
    out = KitFile{};
    std::vector<std::uint8_t> bytes;
    if (!readWholeFile(path, bytes, kMaxKitFileBytes))
    {
        error = "can't read " + pathToUtf8(path);
        return false;
    }
    // Without exceptions a syntax error yields a discarded value, which is not an object, so
    // broken JSON and a non-object document both end at the next check.
    const json document = json::parse(bytes.begin(), bytes.end(), nullptr,
                                      /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (!document.is_object())
    {
        error = "not a JSON kit file";
        return false;
    }
    const std::string* format = stringMember(document, "format");
    if (format == nullptr || *format != kKitFormat)
    {
        error = "not a PalvoroWJ kit (format)";
        return false;
    }
    if (const std::optional<std::string> version = newerVersion(document))
    {
        error = "made by a newer PalvoroWJ (kit version " + *version + ")";
        return false;
    }

    std::error_code ec;
    // A bare "kit.json" has an empty parent path; made absolute, it gives a folder to resolve
    // samples against and to take the fallback name from.
    fs::path file = fs::absolute(path, ec);
    if (ec)
        file = path;
    file = file.lexically_normal();
    const fs::path kitFolder = file.parent_path();
    const std::string kitText = relativeToDocuments(path);

    const std::string* name = stringMember(document, "name");
    out.name = name ? *name : pathToUtf8(kitFolder.filename());
    if (const std::string* drum = stringMember(document, "drum"))
        out.drum = *drum;

    const auto layers = document.find("layers");
    if (layers != document.end() && layers->is_array())
    {
        for (const json& element : *layers)
        {
            if (!element.is_object())
                continue;
            KitLayer layer;
            parseKitLayer(element, layer);
            const std::string* layerName = stringMember(element, "name");
            layer.name = layerName ? *layerName : "Layer";
            layer.kit = kitText + "#" + layer.name;
            // A reference such as "layerA/kick.wav" is joined to the kit's folder before
            // conversion. An absolute reference replaces the folder in the join.
            for (KitZone& zone : layer.zones)
                for (KitSampleRef& ref : zone.samples)
                    ref.file = relativeToDocuments(kitFolder / utf8ToPath(ref.file));
            // Skipped layers leave no gap, so a position in out.layers is not a slot number.
            if (layer.present)
                out.layers.push_back(std::move(layer));
        }
    }
    if (out.layers.empty())
    {
        error = "the kit has no layers with samples";
        return false;
    }
    return true;
}

// Picks where a sample goes in `folder` without overwriting a different file of the same name;
// `exists` in the result means no copy is needed. If kick.wav is taken by other or unreadable
// content and the digest starts with 3fa9c1d2, the target becomes kick-3fa9c1d2.wav. That name
// carries part of the digest, so its presence alone counts as a match.
SampleTarget sampleCopyTarget(const fs::path& folder, const fs::path& fileName,
                              const std::string& digest)
{
    const fs::path first = folder / fileName;
    if (!somethingExists(first))
        return {first, false};
    std::string existingDigest;
    std::uint64_t existingSize = 0;
    if (hashFile(first, existingDigest, existingSize) && existingDigest == digest)
        return {first, true};
    fs::path second = fileName.stem();
    second += "-" + digest.substr(0, 8);
    second += fileName.extension();
    const fs::path suffixed = folder / second;
    return {suffixed, somethingExists(suffixed)};
}

bool copySampleFile(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    if (fs::copy_file(from, to, fs::copy_options::none, ec) && !ec)
        return true;
    // Only what this copy made goes: a file that was there before stays.
    if (ec != std::errc::file_exists)
    {
        // A partial copy left under a suffixed name would pass for the finished sample in
        // sampleCopyTarget at the next save.
        std::error_code ignored;
        fs::remove(to, ignored);
    }
    return false;
}

bool writeKitFolder(const fs::path& folder, const std::string& name, const KitState& slots,
                    std::string& error)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec))
    {
        error = "can't create " + pathToUtf8(folder);
        return false;
    }

    json document = {{"format", kKitFormat},
                     {"version", 1},
                     {"name", validUtf8(name)},
                     {"provenance", {{"source", "User kit"}, {"license", "LicenseRef-User"}}}};
    // A layer folder that is a link is refused before anything is copied: following it would
    // write outside the kit, and replacing it would drop a link the user may have made.
    for (std::size_t slot = 0; slot < slots.size(); ++slot)
    {
        const fs::path subFolder = folder / layerFolderName(slot);
        if (slots[slot].present && isLink(subFolder))
        {
            error = "can't create " + pathToUtf8(subFolder);
            return false;
        }
    }
    json layers = json::array();
    for (std::size_t slot = 0; slot < slots.size(); ++slot)
    {
        if (!slots[slot].present)
            continue;
        KitLayer layer = slots[slot];
        const std::string subFolderName = layerFolderName(slot);
        const fs::path subFolder = folder / subFolderName;
        std::error_code ignored;
        fs::create_directory(subFolder, ignored); // a failure shows at the copy
        for (KitZone& zone : layer.zones)
        {
            for (KitSampleRef& ref : zone.samples)
            {
                const fs::path found = resolveSamplePath(ref);
                if (found.empty())
                {
                    error = "a sample is missing: " + ref.file;
                    return false;
                }
                // The target's name is the found file's; whether a same-named file there is
                // this sample is decided by the found file's own bytes.
                std::string digest;
                std::uint64_t size = 0;
                if (!hashFile(found, digest, size))
                {
                    error = "can't read " + pathToUtf8(found);
                    return false;
                }
                const SampleTarget target = sampleCopyTarget(subFolder, found.filename(), digest);
                if (!target.exists && !copySampleFile(found, target.path))
                {
                    error = "can't write " + pathToUtf8(target.path);
                    return false;
                }
                ref.file = subFolderName + "/" + pathToUtf8(target.path.filename());
            }
        }
        json object = serializeKitLayer(layer);
        object.erase("kit");
        object.erase("present");
        layers.push_back(std::move(object));
    }
    document["layers"] = std::move(layers);

    // Written beside kit.json under a fresh name and renamed over it: a link at either name is
    // replaced, never written through.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (!platform::replaceFile(folder / kKitFileName, text, platform::LineEnds::platform))
    {
        error = "can't write kit.json";
        return false;
    }
    return true;
}

} // namespace PalvoroNQ
