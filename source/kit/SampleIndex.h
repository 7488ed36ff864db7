#pragma once

// Finding a sample file again: a reference's stored path may be stale (another computer, the
// product's earlier folder name, a moved kit), so resolution tries a fixed series of candidate
// paths and at last looks the file up by its SHA-256 digest in the process-wide sample index,
// which maps digests to files below the user folder, lives in "sample-index.txt" and grows by
// scanning the user folder's "kits", "samples" and "captures" sub-folders.
//
// Without a user folder nothing is read, written or scanned, and a digest finds nothing.

#include "model/KitState.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>

namespace PalvoroNQ
{

// The path of an existing regular file for the reference, or an empty path: its own file
// (relative texts below the user folder), the same relative text below the earlier user
// folder, the text after "PalvoroWJ/" or "PalvoroNQ/" below the current user folder, and last
// the index by digest and size. Folders never count as found. Only the digest step checks
// what it finds.
std::filesystem::path resolveSamplePath(const KitSampleRef& ref);

// <user folder>/sample-index.txt; empty without a user folder.
std::filesystem::path sampleIndexPath();

class SampleIndex
{
  public:
    // The process-wide index, created on first use.
    static SampleIndex& instance();

    // A file with this digest and, unless expectedSize is 0, this size: the indexed file when it
    // still matches, else what a scan of the three sub-folders finds (every unindexed ".wav"
    // file of the right size is hashed and recorded; the index file is rewritten once when the
    // scan recorded anything). Holds the index's lock throughout, scan included.
    std::filesystem::path findSampleByHash(const std::string& digest, std::uint64_t expectedSize);

    // Records that `file` holds `digest` and rewrites the index file. A path that holds a line
    // break is not recorded (a line of the file could not hold it).
    void add(const std::string& digest, const std::filesystem::path& file);

    // Tests: forget everything, so that the next call reads the index file again.
    void resetForTesting();

    // Reads index lines into the maps (a later line wins); the format's reader, shared with tests.
    static void readLines(std::istream& in, std::map<std::string, std::string>& byHash,
                          std::map<std::string, std::string>& byPath);

  private:
    SampleIndex() = default;

    // Both with the lock held.
    void load();
    void save();
    // False without a user folder. Forgets the maps when the user folder changed since they were
    // read, since their relative paths belong to the folder they were read from.
    bool useFolder();

    std::mutex mutex;
    bool loaded = false;
    std::string folder;                        // the user folder the maps belong to
    std::map<std::string, std::string> byHash; // digest -> stored path text
    std::map<std::string, std::string> byPath; // stored path text -> digest
};

} // namespace PalvoroNQ
