/*
 * Checks a received meter block, then folds it into the running snapshot: peaks by maximum,
 * counters by saturating sum, slices and gate gains appended while their positions follow on, hits
 * up to a limit, and the scope replaced. foldMeterBlock decides on size and format before it
 * changes anything, and the fold helpers rely on that for their reads. handOverMeterSnapshot gives
 * the result away and starts the next accumulation. Nothing here locks, so the caller must keep
 * the two from overlapping.
 */
#include "plugin/MeterSnapshot.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace PalvoroNQ
{

namespace
{

// Little-endian words of a received block, read without assuming its alignment.
class BlockWords
{
  public:
    explicit BlockWords(const std::uint8_t* bytes) : bytes(bytes) {}

    std::int32_t i32(std::int32_t word) const
    {
        std::uint32_t v = 0;
        // Goes from the highest byte down, so the bytes 01 02 00 00 give 0x0201, or 513, whatever
        // the host's byte order.
        for (int b = 3; b >= 0; --b)
            v = (v << 8) | bytes[4 * word + b];
        return static_cast<std::int32_t>(v);
    }
    float f32(std::int32_t word) const
    {
        const std::uint32_t bits = static_cast<std::uint32_t>(i32(word));
        float f = 0.0f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    // Low word first.
    std::int64_t i64(std::int32_t word) const
    {
        // Through 32 unsigned bits first: a low word of -1 would otherwise sign-extend and set all
        // the high bits.
        const std::uint64_t low = static_cast<std::uint32_t>(i32(word));
        const std::uint64_t high = static_cast<std::uint32_t>(i32(word + 1));
        return static_cast<std::int64_t>((high << 32) | low);
    }
    // A count word read as 0 up to its maximum: a damaged block may hold anything.
    std::size_t count(std::int32_t word, std::int32_t maximum) const
    {
        // Limited before the cast, since -1 as a size_t would be a huge count.
        return static_cast<std::size_t>(std::clamp(i32(word), 0, maximum));
    }
    const std::uint8_t* at(std::int32_t word) const { return bytes + 4 * word; }

  private:
    // Not owned: the block must outlive this reader.
    const std::uint8_t* bytes;
};

// a + b, false when it does not fit.
bool addPosition(std::int64_t a, std::int64_t b, std::int64_t& out)
{
    return !__builtin_add_overflow(a, b, &out);
}

// Saturates rather than wrapping: a damaged block must not make a sum negative.
std::int32_t addCount(std::int32_t total, std::int32_t add)
{
    // Two 32-bit values cannot overflow a 64-bit sum, so 2147483647 + 1 is seen as too large and
    // becomes 2147483647.
    const std::int64_t sum = std::int64_t{total} + add;
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

void raise(float& peak, float value)
{
    // A not-a-number never compares greater, so a damaged level leaves the peak.
    if (value > peak)
        peak = value;
}

// The slice length in samples, rounded half away from zero; 0 when outside 1..1,000,000.
std::int64_t sliceSamples(float sliceSeconds, float sampleRate)
{
    const float samples = sliceSeconds * sampleRate;
    // The negated form also turns a not-a-number product into 0. For example, 0.01 s at 48000 Hz
    // gives 480 samples.
    if (!(samples >= 0.5f && samples < static_cast<float>(kMaxMeterSliceSamples) + 0.5f))
        return 0;
    return std::lroundf(samples);
}

template <typename T> void dropOldest(std::vector<T>& list, std::size_t count)
{
    // count must not exceed the list's size; both callers pass its excess over a limit.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
}

void foldSlices(MeterSnapshot& meters, const BlockWords& block)
{
    const std::int64_t first = block.i64(NqUiWord::kFirstSlice);
    // With no frames held, the block says where the history starts, also when it brings none.
    if (meters.detectorFrames.empty())
        meters.firstSlice = first;
    const std::size_t n = block.count(NqUiWord::kSliceCount, kNqUiMaxSlices);
    if (n == 0)
        return;
    const std::int64_t length =
        sliceSamples(block.f32(NqUiWord::kSliceSeconds), block.f32(NqUiWord::kSampleRate));
    std::int64_t end = 0;
    // The value of end is not used further: the check proves that the whole block has valid
    // positions, which the shift of firstSlice below relies on.
    if (length == 0 || !addPosition(first, static_cast<std::int64_t>(n) * length, end))
        return;

    // Slices after a lost block or an engine reset do not continue the held ones: appending them
    // would place every later slice wrongly, so the history starts again at this block.
    std::int64_t expected = 0;
    // With firstSlice 1000 and 3 held frames of 480 samples, the next block must start at 2440.
    // The held frames are measured with this block's length, so a changed slice length normally
    // restarts the history too.
    const bool continues =
        addPosition(meters.firstSlice,
                    static_cast<std::int64_t>(meters.detectorFrames.size()) * length, expected) &&
        expected == first;
    if (meters.detectorFrames.empty() || !continues)
    {
        meters.detectorFrames.clear();
        meters.firstSlice = first;
    }
    for (std::size_t i = 0; i < n; ++i)
    {
        const auto w = static_cast<std::int32_t>(i);
        meters.detectorFrames.push_back(
            {block.f32(NqUiWord::kSliceMin + w), block.f32(NqUiWord::kSliceMax + w),
             block.f32(NqUiWord::kSliceDetector + w), block.f32(NqUiWord::kSliceMask + w)});
    }
    if (meters.detectorFrames.size() > kMaxMeterFrames)
    {
        // At 4100 frames the 4 oldest go, and firstSlice moves on by four slice lengths to stay
        // the position of the front frame.
        const std::size_t d = meters.detectorFrames.size() - kMaxMeterFrames;
        dropOldest(meters.detectorFrames, d);
        // Inside the held span, which ends at `end`: cannot overflow.
        meters.firstSlice += static_cast<std::int64_t>(d) * length;
    }
}

void foldGate(MeterSnapshot& meters, const BlockWords& block)
{
    const std::size_t m = block.count(NqUiWord::kGateCount, kNqUiMaxGateValues);
    if (m == 0)
        return;
    const std::int64_t first = block.i64(NqUiWord::kGateFirst);
    std::int64_t end = 0;
    if (!addPosition(first, static_cast<std::int64_t>(m), end))
        return;
    // Joined like the slices, but positions count gains instead of samples: gateFirst 200 with 50
    // gains held expects 250.
    std::int64_t expected = 0;
    const bool continues =
        addPosition(meters.gateFirst, static_cast<std::int64_t>(meters.gateGains.size()),
                    expected) &&
        expected == first;
    if (meters.gateGains.empty() || !continues)
    {
        meters.gateGains.clear();
        meters.gateFirst = first;
    }
    for (std::size_t i = 0; i < m; ++i)
        meters.gateGains.push_back(block.f32(NqUiWord::kGateGains + static_cast<std::int32_t>(i)));
    if (meters.gateGains.size() > kMaxMeterGateGains)
    {
        const std::size_t d = meters.gateGains.size() - kMaxMeterGateGains;
        dropOldest(meters.gateGains, d);
        meters.gateFirst += static_cast<std::int64_t>(d);
    }
}

void foldHits(MeterSnapshot& meters, const BlockWords& block)
{
    const std::size_t n = block.count(NqUiWord::kHitCount, kNqUiMaxHits);
    // Once the limit is reached the newest hits are dropped, unlike the histories above, which
    // give up their oldest entries.
    for (std::size_t j = 0; j < n && meters.hits.size() < kMaxMeterHits; ++j)
    {
        HitRecord record;
        // Records start 10 words, or 40 bytes, apart. Copying avoids access through a pointer that
        // may be misaligned.
        std::memcpy(&record, block.at(NqUiWord::kHitRecords + 10 * static_cast<std::int32_t>(j)),
                    sizeof record);
        meters.hits.push_back(record);
    }
}

void foldScope(MeterSnapshot& meters, const BlockWords& block)
{
    const std::size_t length = block.count(NqUiWord::kScopeLength, kNqUiScopeCapacity);
    // A block without a scope leaves the curves already held; one with a scope overwrites both, so
    // they always have equal length.
    if (length == 0)
        return;
    meters.scopeFresh = true;
    meters.scopeOriginal.resize(length);
    meters.scopeLayers.resize(length);
    std::memcpy(meters.scopeOriginal.data(), block.at(NqUiWord::kScopeOriginal),
                length * sizeof(float));
    std::memcpy(meters.scopeLayers.data(), block.at(NqUiWord::kScopeLayers),
                length * sizeof(float));
}

} // namespace

bool foldMeterBlock(MeterSnapshot& meters, const void* data, std::size_t size, float& sampleRate)
{
    // The fold helpers do not compare their offsets with size, so this has to come before any
    // read.
    if (data == nullptr || size < static_cast<std::size_t>(kNqUiSnapshotBytes))
        return false;
    const BlockWords block(static_cast<const std::uint8_t*>(data));
    if (block.i32(NqUiWord::kFormat) != kNqUiSnapshotFormat)
        return false;

    meters.fresh = true;
    // The counts in this copy stay as received, while the folds below read theirs through
    // BlockWords::count.
    std::memcpy(&meters.last, data, sizeof meters.last);
    sampleRate = block.f32(NqUiWord::kSampleRate);

    raise(meters.inPeakLeft, block.f32(NqUiWord::kInPeak));
    raise(meters.inPeakRight, block.f32(NqUiWord::kInPeak + 1));
    raise(meters.outPeakLeft, block.f32(NqUiWord::kOutPeak));
    raise(meters.outPeakRight, block.f32(NqUiWord::kOutPeak + 1));
    raise(meters.truePeak, block.f32(NqUiWord::kTruePeak));
    raise(meters.detectorPeak, block.f32(NqUiWord::kDetectorPeak));
    // A negative counter is taken as 0, so the totals never fall.
    meters.hitTotal = addCount(meters.hitTotal, std::max(block.i32(NqUiWord::kHits), 0));
    meters.lateTotal = addCount(meters.lateTotal, std::max(block.i32(NqUiWord::kLateHits), 0));

    foldSlices(meters, block);
    foldGate(meters, block);
    foldHits(meters, block);
    foldScope(meters, block);
    return true;
}

MeterSnapshot handOverMeterSnapshot(MeterSnapshot& meters)
{
    // Moving empties the vectors but only copies plain members, so the fresh object assigned next
    // is what returns peaks to -200 and totals to 0.
    MeterSnapshot result = std::move(meters);
    meters = MeterSnapshot{};
    meters.last = result.last;
    // Only the copy left in meters is emptied; result.last keeps the counts it arrived with.
    meters.last.sliceCount = 0;
    meters.last.gateCount = 0;
    meters.last.hitCount = 0;
    meters.last.scopeLength = 0;
    return result;
}

} // namespace PalvoroNQ
