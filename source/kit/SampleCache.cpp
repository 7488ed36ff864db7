/*
 * Turns decoded audio into trimmed, measured data at a target rate and shares such data across the
 * process. makeSampleData works without a lock; insert files a sample under its own digest and
 * rate, and lookup finds it by the same pair. One mutex guards the map, the counters and the
 * budget. Reference counts decide what may be evicted, so a pointer handed out also protects its
 * entry.
 */
#include "kit/SampleCache.h"

#include "engine/DspHelpers.h"

#include <algorithm>
#include <cmath>

namespace PalvoroNQ
{

namespace
{
constexpr float kTrimThreshold = 3.1622778e-5f; // -90 dB
constexpr std::uint64_t kTrimKeep = 16;
} // namespace

// Rates that round to the same thousandth of a hertz share a key: 44100.0002 gives "@44100000", as
// 44100 does.
std::string sampleCacheKey(const std::string& digest, double rate)
{
    return digest + "@" + std::to_string(std::llround(rate * 1000.0));
}

SampleCache& SampleCache::instance()
{
    static SampleCache cache;
    return cache;
}

std::shared_ptr<const NqSampleData> SampleCache::lookup(const std::string& digest, double rate)
{
    const std::string key = sampleCacheKey(digest, rate);
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(key);
    if (it == entries.end())
        return {};
    it->second.lastUse = ++useCounter;
    ++hits;
    // The returned copy raises the use count, which shields the entry from eviction while the
    // caller holds it.
    return it->second.sample;
}

std::shared_ptr<const NqSampleData> SampleCache::insert(std::shared_ptr<const NqSampleData> sample)
{
    if (!sample)
        return sample;
    const std::string key = sampleCacheKey(sample->sha256, sample->targetRate);
    std::lock_guard<std::mutex> lock(mutex);
    // When two callers prepare the same file at once, the first insertion wins; the later caller
    // must go on with the returned pointer for the memory to be shared.
    if (const auto it = entries.find(key); it != entries.end())
        return it->second.sample;
    const std::uint64_t bytes = static_cast<std::uint64_t>(sample->channels) * sample->frames * 4;
    entries.emplace(key, Entry{sample, bytes, ++useCounter});
    totalBytes += bytes;
    ++inserts;
    // A use count of 1 means the map is the sole owner. If all entries are in use, the total stays
    // over the budget until a later insertion finds something to evict.
    while (totalBytes > budget)
    {
        // The caller still holds the new sample, so it is never among the candidates.
        auto victim = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->second.sample.use_count() == 1 &&
                (victim == entries.end() || it->second.lastUse < victim->second.lastUse))
                victim = it;
        if (victim == entries.end())
            break;
        totalBytes -= victim->second.bytes;
        entries.erase(victim);
    }
    return sample;
}

SampleCache::Stats SampleCache::stats()
{
    std::lock_guard<std::mutex> lock(mutex);
    return Stats{entries.size(), totalBytes, hits, inserts};
}

std::vector<std::string> SampleCache::keys()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& entry : entries)
        out.push_back(entry.first);
    return out;
}

void SampleCache::clearForTesting()
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
    totalBytes = 0;
    useCounter = 0;
    hits = 0;
    inserts = 0;
    budget = kDefaultBudgetBytes;
}

void SampleCache::setBudgetForTesting(std::uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Takes effect at the next insertion of a new key; nothing is evicted here.
    budget = bytes;
}

std::shared_ptr<NqSampleData> makeSampleData(const WavData& wav, double targetRate,
                                             const std::string& digest, std::uint64_t fileSize)
{
    auto data = std::make_shared<NqSampleData>();
    data->sha256 = digest;
    data->fileSize = fileSize;
    data->sourceRate = wav.sampleRate;
    data->targetRate = targetRate;
    // Of more than two channels the first two are kept. A count below 1 becomes 1, so
    // wav.channelData needs at least one vector.
    data->channels = std::clamp(wav.channels, 1, 2);

    for (int c = 0; c < data->channels; ++c)
    {
        const std::vector<float>& in = wav.channelData[static_cast<std::size_t>(c)];
        std::vector<float> out =
            resampleWindowedSinc(in, wav.sampleRate, targetRate, 32, 9.0, 0.96);
        // An empty result for audio that exists is the resampler refusing the rate pair; an
        // empty sample would pass for a loaded one that plays nothing.
        if (out.empty() && !in.empty())
            return nullptr;
        data->channelData[static_cast<std::size_t>(c)] = std::move(out);
    }
    // The second channel is padded or cut to the first one's length, since frames is taken from
    // the first.
    if (data->channels == 2 && data->channelData[1].size() != data->channelData[0].size())
        data->channelData[1].resize(data->channelData[0].size(), 0.0f);

    const std::uint64_t n = data->channelData[0].size();
    std::uint64_t first = n;
    for (int c = 0; c < data->channels; ++c)
    {
        const std::vector<float>& x = data->channelData[static_cast<std::size_t>(c)];
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(first, x.size()); ++i)
            if (std::fabs(x[i]) >= kTrimThreshold)
            {
                first = i;
                break;
            }
    }
    // Left audible from 500 and right from 320 give first = 320 and cut = 304, or 6.33 ms at 48
    // kHz. Both channels lose the same count and stay in step; first = n means silence, which is
    // left whole.
    if (first < n && first > kTrimKeep)
    {
        const std::uint64_t cut = first - kTrimKeep;
        for (int c = 0; c < data->channels; ++c)
        {
            std::vector<float>& x = data->channelData[static_cast<std::size_t>(c)];
            x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(cut));
        }
        data->trimSeconds = static_cast<double>(cut) / targetRate;
    }
    data->frames = data->channelData[0].size();

    const std::vector<float> analysis =
        analysisSignal(data->channelData[0], data->channelData[1], targetRate);
    // Measured after the trim, so the onset counts from the start of the shortened data.
    data->onset = estimateOnset(analysis, targetRate);

    float peak = 0.0f;
    for (int c = 0; c < data->channels; ++c)
        for (float v : data->channelData[static_cast<std::size_t>(c)])
            peak = std::max(peak, std::fabs(v));
    data->peakDb = amplitudeDb(peak);
    return data;
}

} // namespace PalvoroNQ
