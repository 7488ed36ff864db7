#pragma once

// The process-wide cache of prepared samples, keyed by the file's digest and the target rate,
// so that every kit and every instance of the process shares one copy of a sample. The kit
// loaders are its only writers; each loader takes the cache's mutex only inside its build and
// never while it holds its own.

#include "engine/NqSampleData.h"
#include "kit/WavReader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace PalvoroNQ
{

// digest + "@" + llround(rate * 1000): "...@48000000" for 48 kHz.
std::string sampleCacheKey(const std::string& digest, double rate);

class SampleCache
{
  public:
    static constexpr std::uint64_t kDefaultBudgetBytes = 0x20000000; // 512 MiB

    static SampleCache& instance();

    // The cached sample for the digest at the rate, or empty.
    std::shared_ptr<const NqSampleData> lookup(const std::string& digest, double rate);

    // Keeps `sample` under its own digest and rate and returns what the cache holds for that
    // key: an entry that is already there wins over the new one. Over the budget, entries that
    // nobody but the cache references go, least recently used first; referenced ones stay, and
    // the sample just inserted is never evicted by its own insertion.
    std::shared_ptr<const NqSampleData> insert(std::shared_ptr<const NqSampleData> sample);

    struct Stats
    {
        std::uint64_t entries = 0;
        std::uint64_t totalBytes = 0;
        std::uint64_t hits = 0;
        std::uint64_t inserts = 0; // new entries, i.e. samples decoded and kept
    };
    Stats stats();
    std::vector<std::string> keys();

    // Tests: drop every entry and reset the counters; change the budget.
    void clearForTesting();
    void setBudgetForTesting(std::uint64_t bytes);

  private:
    SampleCache() = default;

    struct Entry
    {
        std::shared_ptr<const NqSampleData> sample;
        std::uint64_t bytes = 0;
        std::uint64_t lastUse = 0;
    };

    std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::uint64_t totalBytes = 0;
    std::uint64_t useCounter = 0;
    std::uint64_t hits = 0;
    std::uint64_t inserts = 0;
    std::uint64_t budget = kDefaultBudgetBytes;
};

// Prepares a decoded file for the target rate: resampled (Kaiser-windowed sinc, 32 zero
// crossings, beta 9, cutoff 0.96), trimmed to 16 samples before its first sample at or above
// -90 dB, its onset and peak measured. Null when the resampler refuses the rate pair (its
// kernel would be too large); silent or empty input gives data without trim, onset 0 and
// peak -200 dB.
std::shared_ptr<NqSampleData> makeSampleData(const WavData& wav, double targetRate,
                                             const std::string& digest, std::uint64_t fileSize);

} // namespace PalvoroNQ
