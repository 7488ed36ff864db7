#pragma once

// Kit folders: a "kit.json" describing up to four layers (format "palvoronq.kit"), beside one
// sub-folder per written slot ("layerA" to "layerD") that holds copies of the slot's samples.
// Sample paths inside "kit.json" are relative to the kit folder.

#include "model/KitState.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace PalvoroNQ
{

struct KitFile
{
    std::string name;
    std::string drum;             // read and kept; nothing uses it
    std::vector<KitLayer> layers; // the present layers, in file order (there may be more than 4)
};

// Kit files above this size are refused unread.
inline constexpr std::uint64_t kMaxKitFileBytes = 16ull * 1024 * 1024;

// Reads a kit file (or any JSON file the user picked). Each layer's `kit` becomes the file's
// path relative to the user folder, "#" and the layer's name, and each sample's `file` is joined
// to the kit folder and stored relative to the user folder (absolute when it lies outside).
// Values of the wrong JSON type count as absent. On failure `error` holds the reason and `out`
// is not to be used.
bool readKitFile(const std::filesystem::path& path, KitFile& out, std::string& error);

// Writes a kit folder from the present slots: every sample found (resolveSamplePath) is copied
// into the slot's sub-folder, then "kit.json" is replaced as a whole (platform::replaceFile), so
// that a failure at any step leaves an earlier "kit.json" as it was and a link in the folder is
// never written through. A slot's sub-folder that is a link is refused ("can't create ") before
// anything is copied. `name` goes into the file unfiltered. Files of earlier saves stay; a same-named file in the sub-folder is used
// only when it holds the same bytes (see sampleCopyTarget).
bool writeKitFolder(const std::filesystem::path& folder, const std::string& name,
                    const KitState& slots, std::string& error);

// Where a sample with `digest` is kept in `folder` under `fileName`: the file of that name when
// nothing is there or it holds the same digest, else the name with "-" and the digest's first
// eight digits before the extension (kick.wav -> kick-0123abcd.wav), which is used as it is when
// it exists. `exists` tells whether the caller must still copy or write the file.
struct SampleTarget
{
    std::filesystem::path path;
    bool exists = false;
};
SampleTarget sampleCopyTarget(const std::filesystem::path& folder,
                              const std::filesystem::path& fileName, const std::string& digest);

// Copies `from` to the new file `to`, never over an existing one. A copy that fails part-way
// (a full disk) is removed, so that no truncated file later passes for the sample.
bool copySampleFile(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace PalvoroNQ
