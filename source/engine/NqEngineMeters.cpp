// The meter block's engine half: the flags and words the engine writes into each block, and the
// accumulators and histories a block takes with it. Audio thread.
#include "engine/NqEngine.h"

#include "protocol/NqUiSnapshot.h"

#include <algorithm>
#include <cmath>

// Fills a meter block from the engine's running meters and then removes what the block took.
// writeUiSnapshot copies peaks, counters, slices, gate gains, recent hits and the scope record,
// and returns how many slices it wrote. finishUiSnapshot takes that number, drops the same slices
// and gate values, and restarts the accumulators. It works out the gate count afresh, so the
// histories must not change between the two calls. The running totals are not cleared, while the
// per-block counts and peaks start again from zero.
void NqEngine::clearMeterAccumulators() noexcept
{
    records_.recentHitCount = 0;
    records_.hits = 0;
    records_.lateHits = 0;
    detections_ = 0;
    records_.lastVelocity = 0.0f;
    inputPeakL_ = 0.0f;
    inputPeakR_ = 0.0f;
    outputPeakL_ = 0.0;
    outputPeakR_ = 0.0;
    truePeak_ = 0.0;
    detectorPeak_ = 0.0;
}

// Throws away pending accumulators and slices without sending them; the gate history and the last
// sent scope number stay as they are.
void NqEngine::discardMeters() noexcept
{
    clearMeterAccumulators();
    clearMeterSlices(slices_);
}

int32_t NqEngine::uiSnapshotFlags() const noexcept
{
    int32_t flags = 0;
    if (learnActive())
        flags |= kNqUiLearnActive;
    const NqRuntimeModel* model = currentModel();
    const double rejection = settings().detectBleedRejection;
    // This flag and the next exclude each other, as they differ only in whether the window fits
    // the lookahead. With rejection at 0 or no valid model, neither is set.
    if (PalvoroNQ::modelScoringActive(model, sampleRate_, lookahead(), rejection))
        flags |= kNqUiModelScores;
    if (PalvoroNQ::modelScoringBlocked(model, sampleRate_, lookahead(), rejection))
        flags |= kNqUiModelWindowTooLong;
    if (model != nullptr && model->model.valid)
        flags |= kNqUiModelValid;
    if (model != nullptr && model->model.templateValues.size() > 8)
        flags |= kNqUiModelHasTemplate;
    if (gateActive())
        flags |= kNqUiGateActive;
    return flags;
}

namespace
{
float meterDb(double x) noexcept
{
    // The limit meets the floor without a jump, since 20 * log10(1e-10) is -200. Zero, negative
    // and NaN inputs also give -200, so log10 never sees them.
    return x > 1e-10 ? static_cast<float>(20.0 * std::log10(x)) : -200.0f;
}
} // namespace

int32_t NqEngine::writeUiSnapshot(NqUiSnapshot& s) noexcept
{
    s.sampleRate = static_cast<float>(sampleRate_);
    s.lookahead = lookahead_.lookaheadSamples;
    s.sliceSeconds = static_cast<float>(static_cast<double>(sliceLength_) / sampleRate_);
    const int32_t n = std::min(slices_.count, kNqUiMaxSlices);
    s.sliceCount = n;
    s.firstSlice = slices_.first;
    s.now = now_;
    s.inPeakDb[0] = meterDb(inputPeakL_);
    s.inPeakDb[1] = meterDb(inputPeakR_);
    s.outPeakDb[0] = meterDb(outputPeakL_);
    s.outPeakDb[1] = meterDb(outputPeakR_);
    s.truePeakDb = meterDb(truePeak_);
    s.detectorPeakDb = meterDb(detectorPeak_);
    s.maskDb = static_cast<float>(maskLevelAt(detector_, now_));
    s.matchDb =
        static_cast<float>(settings_.listen == kNqListenSamples ? output_.matchSamplesDb()
                                                                : output_.matchOriginalDb());
    s.hits = records_.hits;
    s.lateHits = records_.lateHits;
    s.detections = detections_;
    // Keeps the low 32 bits, so a total of 2147483648 would arrive as -2147483648.
    s.totalHits = static_cast<int32_t>(static_cast<uint32_t>(records_.totalHits));
    s.totalLateHits = static_cast<int32_t>(static_cast<uint32_t>(records_.totalLateHits));
    s.lastVelocity = records_.lastVelocity;
    for (int32_t layer = 0; layer < 4; ++layer)
        s.activeVoices[layer] = voices_.activeVoices(layer);
    for (int32_t i = 0; i < n; ++i)
    {
        const MeterSlice& m = slices_.slices[i];
        s.sliceMin[i] = m.min;
        s.sliceMax[i] = m.max;
        s.sliceDetectorDb[i] = m.detDb;
        s.sliceMaskDb[i] = m.maskDb;
    }
    // Gate values have their own count and first slice, independent of the meter slices above.
    const int32_t m = std::min(gateHistory_.count, kNqUiMaxGateValues);
    s.gateFirst = gateHistory_.firstSlice;
    s.gateCount = m;
    std::copy(gateHistory_.values, gateHistory_.values + m, s.gateGains);
    s.hitCount = std::min(records_.recentHitCount, kNqUiMaxHits);
    std::copy(records_.recentHits, records_.recentHits + s.hitCount, s.hitRecords);

    const NqScopeRecord& scope = scope_.published;
    s.scopeSeq = scope.seq;
    // Sequence 0 leaves the block's other scope fields untouched.
    if (scope.seq != 0)
    {
        s.scopePre = scope.pre;
        s.scopeOffset = scope.offset;
        s.scopeCorrelation = scope.correlation;
        s.scopePolarity = scope.polarity;
        // The waveforms are copied once per sequence number; later blocks with the same number
        // leave scopeLength and both arrays unwritten.
        if (scope.seq != lastScopeSeqSent_)
        {
            const int32_t length = std::clamp(scope.length, 0, kNqUiScopeCapacity);
            s.scopeLength = length;
            std::copy(scope.dry, scope.dry + length, s.scopeOriginal);
            std::copy(scope.layers, scope.layers + length, s.scopeLayers);
            lastScopeSeqSent_ = scope.seq;
        }
    }
    return n;
}

void NqEngine::finishUiSnapshot(int32_t slicesWritten) noexcept
{
    // A count of 0 or less falls back to the capped queue length: with 5 slices queued and a cap
    // of at least 5, all 5 go.
    dropMeterSlices(slices_,
                    slicesWritten > 0 ? slicesWritten : std::min(slices_.count, kNqUiMaxSlices));
    dropGateHistory(gateHistory_, std::min(gateHistory_.count, kNqUiMaxGateValues));
    clearMeterAccumulators();
}
