/*
 * Turns analysed candidates into learn captures, written straight into the blocks given to
 * begin(). Starting a capture copies the samples already in the ring, and the per-sample fill adds
 * later ones and watches the envelope for the end of the decay. A capture goes to the sink once
 * both its samples and its decay are settled, or is cut short when a slot is needed or Learn ends.
 * The open list is the only record of which blocks are in use, so an entry leaves it only after
 * its push has been tried.
 */
#include "engine/LearnCapture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void NqLearnCaptures::startLearnCapture(const LearnCaptureInput& in, int64_t now,
                                        const SampleRing& ring, double sampleRate) noexcept
{
    if (blocks_ == nullptr || in.record == nullptr)
        return;
    const double fs = sampleRate;
    const HitRecord& record = *in.record;

    // A detection ends the decay of every hit that began before it (never a negative decay:
    // candidates are analysed out of detection order).
    const int64_t detected = in.detectedPosition;
    for (int32_t i = 0; i < openCaptureCount_; ++i)
    {
        OpenCapture& o = openCaptures_[i];
        if (!o.decaySettled && o.onsetSample < detected)
        {
            // An onset at 48000 and a new detection at 52800 give 100 ms at 48 kHz.
            o.block->decayMs =
                static_cast<float>(static_cast<double>(detected - o.onsetSample) * 1000.0 / fs);
            o.block->flags |= kNqCaptureDecayCut;
            o.decaySettled = true;
        }
    }
    // The decays just settled may have finished some captures. Sending them first frees their
    // slots, so the oldest capture is cut only when the list is still full.
    flushFinishedCaptures();
    if (openCaptureCount_ >= kNqLearnBlockCount)
        closeLearnCapture(0, now, fs);

    // A block is free when no open capture points to it, so emptying the open list releases them
    // all.
    NqLearnCapture* block = nullptr;
    for (int32_t k = 0; k < kNqLearnBlockCount && block == nullptr; ++k)
    {
        NqLearnCapture* candidate = blocks_ + k;
        bool used = false;
        for (int32_t i = 0; i < openCaptureCount_; ++i)
            used = used || openCaptures_[i].block == candidate;
        if (!used)
            block = candidate;
    }
    if (block == nullptr)
        return;

    const double onset = in.onset;
    const auto onsetSample = static_cast<int64_t>(std::floor(onset));
    // At 48 kHz this is 2400 samples, of which the first 240 lie before the onset. The cap keeps
    // the count within the block's sample array at high rates.
    const auto count =
        static_cast<int32_t>(std::min<long>(std::lround(fs * 0.05), kNqLearnCaptureSamples));
    const auto preRoll = static_cast<int32_t>(std::lround(fs * 0.005));

    NqLearnCapture& b = *block;
    b.format = kNqLearnCaptureFormat;
    int32_t flags = 0;
    if (in.featuresComputed)
        flags |= kNqCaptureFeatures;
    if (in.scoreComputed)
        flags |= kNqCaptureScored;
    if ((record.flags & kHitBelowThreshold) != 0)
        flags |= kNqCaptureBelowThreshold;
    if ((record.flags & kHitAccepted) != 0)
        flags |= kNqCaptureAccepted;
    if (in.sidechainVeto)
        flags |= kNqCaptureVeto;
    b.flags = flags;
    b.onset = onset;
    b.detectedPosition = static_cast<double>(detected);
    b.sampleRate = static_cast<float>(fs);
    b.levelDb = record.levelDb;
    b.sidechainDb = static_cast<float>(in.sidechainDb);
    b.riseMs = 0.0f;
    b.decayMs = 0.0f;
    b.score = record.score;
    b.windowLength = in.window;
    b.features.fill(0.0f);
    if (in.featuresComputed && in.features != nullptr)
    {
        b.features = *in.features;
        b.riseMs = (*in.features)[PalvoroNQ::kHitFeatureRise];
    }
    b.sampleCount = count;
    b.preRoll = preRoll;
    b.onsetFraction = static_cast<float>(onset - static_cast<double>(onsetSample));
    // Blocks are reused, and samples that the ring no longer holds or that have yet to arrive must
    // read as zero.
    std::memset(b.samples, 0, sizeof(b.samples));

    OpenCapture o;
    o.block = block;
    o.firstSample = onsetSample - preRoll;
    o.endSample = o.firstSample + count;
    o.onsetSample = onsetSample;
    // Only what the ring still holds (a damaged onset could point far back).
    const int64_t oldest = now - static_cast<int64_t>(ring.size()) + 1;
    // Samples after `now` are left to fillLearnCaptures.
    const int64_t last = std::min(o.endSample - 1, now);
    for (int64_t s = std::max(o.firstSample, oldest); s <= last; ++s)
        b.samples[s - o.firstSample] = ring.at(s);
    o.complete = now >= o.endSample - 1;
    // The level as linear amplitude: -20 dB gives 0.1, and the decay then ends at a tenth of that,
    // 0.01, which is 20 dB below the hit.
    o.decayThreshold = std::pow(10.0, static_cast<double>(record.levelDb) / 20.0);
    o.decayTimeout = onsetSample + std::llround(2.0 * fs);
    o.decaySettled = false;
    openCaptures_[openCaptureCount_++] = o;
}

void NqLearnCaptures::fillLearnCaptures(int64_t t, const SampleRing& ring, double fastEnvelope,
                                        double sampleRate) noexcept
{
    const double e = fastEnvelope;
    const double fs = sampleRate;
    for (int32_t i = 0; i < openCaptureCount_; ++i)
    {
        OpenCapture& o = openCaptures_[i];
        // Each call stores one sample, so t must advance without gaps. endSample is exclusive,
        // hence completion at endSample - 1.
        if (!o.complete && o.firstSample <= t && t < o.endSample)
        {
            o.block->samples[t - o.firstSample] = ring.at(t);
            o.complete = t >= o.endSample - 1;
        }
        if (!o.decaySettled && t > o.onsetSample)
        {
            const bool fell = e <= 0.1 * o.decayThreshold;
            if (fell || t >= o.decayTimeout)
            {
                o.block->decayMs =
                    static_cast<float>(static_cast<double>(t - o.onsetSample) * 1000.0 / fs);
                // At the timeout, two seconds after the onset, the envelope was still too high, so
                // the time is only a lower bound.
                if (!fell)
                    o.block->flags |= kNqCaptureDecayCut;
                o.decaySettled = true;
            }
        }
    }
    flushFinishedCaptures();
}

void NqLearnCaptures::removeOpenCapture(int32_t i) noexcept
{
    // Order kept: index 0 must stay the oldest capture.
    for (int32_t k = i; k + 1 < openCaptureCount_; ++k)
        openCaptures_[k] = openCaptures_[k + 1];
    --openCaptureCount_;
}

void NqLearnCaptures::flushFinishedCaptures() noexcept
{
    // Removal shifts the next entry into place i, so the index advances only when nothing was
    // removed.
    for (int32_t i = 0; i < openCaptureCount_;)
    {
        const OpenCapture& o = openCaptures_[i];
        if (o.complete && o.decaySettled)
        {
            // A refused capture is counted and dropped, not retried.
            if (sink_ == nullptr || !sink_->pushCapture(*o.block))
                ++learnRefused_;
            removeOpenCapture(i);
        }
        else
            ++i;
    }
}

void NqLearnCaptures::closeLearnCapture(int32_t i, int64_t now, double sampleRate) noexcept
{
    if (i < 0 || i >= openCaptureCount_)
        return;
    OpenCapture& o = openCaptures_[i];
    if (!o.decaySettled)
    {
        o.block->flags |= kNqCaptureDecayCut;
        o.block->decayMs =
            static_cast<float>(static_cast<double>(now - o.onsetSample) * 1000.0 / sampleRate);
        o.decaySettled = true;
    }
    // Counts only the part recorded before `now`: a first sample of 1000 and a cut at 1500 give
    // 500.
    if (!o.complete)
        o.block->sampleCount =
            static_cast<int32_t>(std::max<int64_t>(std::min(now, o.endSample) - o.firstSample, 0));
    if (sink_ == nullptr || !sink_->pushCapture(*o.block))
        ++learnRefused_;
    removeOpenCapture(i);
}

void NqLearnCaptures::closeAllLearnCaptures(int64_t now, double sampleRate) noexcept
{
    // Each close removes entry 0 even when the sink refuses it, so the loop ends and captures
    // leave oldest first.
    while (openCaptureCount_ > 0)
        closeLearnCapture(0, now, sampleRate);
}
