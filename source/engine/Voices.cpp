/*
 * Turns start parameters into playing voices and mixes them into the output chunk by chunk.
 * startVoice works out a voice's gains, filters and the half-open range firstSample to endSample;
 * render then clips that range to each chunk and passes it to the synthetic or the sample
 * renderer, which add their result to the caller's buffers in blocks of at most kNoiseBlock.
 * renderPos carries the place from one chunk to the next, and since filters and envelope runs keep
 * state, a voice has to be rendered in consecutive, increasing order. The block buffers belong to
 * the NqVoices object and are shared by its voices, so they are rendered one after another.
 * prepare has to run first, because it builds the tables that the voices read.
 */
#include "engine/Voices.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "engine/SampleKernels.h"
#include "engine/SamplePositions.h"

namespace
{
// A decaying filter state would in time reach denormal numbers, which are slow on many processors.
// Clearing it below 1e-30 stops that long before, at a level far too low to hear.
void flushNoiseState(NoiseVoice& noise) noexcept
{
    if (std::fabs(noise.bandPass.s1) < 1e-30)
        noise.bandPass.s1 = 0.0;
    if (std::fabs(noise.bandPass.s2) < 1e-30)
        noise.bandPass.s2 = 0.0;
}
} // namespace

// Computes one sample straight from i and changes nothing in the voice, so i may come in any
// order. The result carries the envelope but no filters, pan, gain or fade; it is 0 without data,
// outside the readable positions and where the envelope is 0.
void renderSampleVoice(const NqVoice& v, int64_t i, double& left, double& right) noexcept
{
    left = 0.0;
    right = 0.0;
    const VoiceStartParams& p = v.params;
    const NqSampleData* data = p.sample;
    if (data == nullptr || data->frames == 0)
        return;
    const auto frames = static_cast<int64_t>(data->frames);
    const double pitch = std::max(p.pitch, 1e-12);
    // At unity pitch the integer part of the position is added in whole numbers and the fraction
    // stays fixed, which is what allows one set of taps for the entire voice.
    const double pos = v.unityPitch ? static_cast<double>(i + v.readOffset) + v.fracOffset
                                    : (static_cast<double>(i) - p.start) * p.pitch + p.alignOffset;
    if (!readablePosition(pos))
        return;
    // Dividing by the pitch turns a data position into elapsed time: frame 9600 at pitch 2 and 48
    // kHz is reached after 0.1 s. Time zero is therefore the first frame of the data.
    const double e = voiceEnvelope(v.envelope, pos / (pitch * p.sampleRate));
    if (e <= 0.0)
        return;
    const float* l = data->channelData[0].data();
    const float* r = v.stereo ? data->channelData[1].data() : nullptr;
    if (v.unityPitch)
    {
        const int64_t n = i + v.readOffset;
        left = tapSum(v.taps, l, frames, n) * e;
        if (r != nullptr)
            right = tapSum(v.taps, r, frames, n) * e;
        return;
    }
    float a = 0.0f, b = 0.0f;
    pitchedBlock(pitchedSource(v), i, 1, &a, &b);
    left = a * e;
    right = b * e;
}

void startVoice(NqVoice& voice, const VoiceStartParams& p, uint64_t serial,
                uint64_t kitGeneration) noexcept
{
    voice.params = p;
    voice.active = true;
    voice.serial = serial;
    voice.kitGeneration = kitGeneration;
    // The slot may have held a fading voice. A fadeLength of 0 marks the new one as steady, which
    // allocateVoice relies on when it counts voices.
    voice.fadeStart = 0.0;
    voice.fadeLength = 0.0;
    voice.stereo = false;
    voice.unityPitch = false;
    voice.phasePeriod = 0;
    voice.envelope = NqEnvelope{p.attack, p.hold, p.decay, p.holdFull, p.decayNatural};
    initEnvelopeRun(voice.envelopeRun, voice.envelope, p.sampleRate);

    designFilterCascade(voice.filterL, p.sampleRate, p.highPassHz, p.lowPassHz, false);
    designFilterCascade(voice.filterR, p.sampleRate, p.highPassHz, p.lowPassHz, false);

    // Equal-power pan, unity at the centre, for one-channel sources; linear balance for
    // two-channel samples.
    const double pan = std::clamp(p.pan, -1.0, 1.0);
    // theta runs from 0 to a quarter turn. At the centre both factors are cos(pi/4) * sqrt(2) = 1;
    // hard right gives 0 on the left and 1.414 on the right.
    const double theta = (pan + 1.0) * std::numbers::pi * 0.25;
    voice.panL = std::cos(theta) * p.gain * std::numbers::sqrt2;
    voice.panR = std::sin(theta) * p.gain * std::numbers::sqrt2;
    // The balance only lowers the side turned away from: a pan of 0.5 gives 0.5 on the left and 1
    // on the right.
    voice.balL = (pan > 0.0 ? 1.0 - pan : 1.0) * p.gain;
    voice.balR = (pan >= 0.0 ? 1.0 : pan + 1.0) * p.gain;

    voice.duration = envelopeDuration(voice.envelope);

    switch (p.source)
    {
    case kNqSourceTone:
        setupToneVoice(
            voice.tone,
            NqToneSettings{p.toneStartHz, p.toneEndHz, p.pitchTime, p.pitchCurve, p.toneDrive},
            p.sampleRate, p.pitch);
        voice.firstSample = ceilToSample(p.start);
        voice.endSample = endAfter(voice.duration, p.sampleRate, p.start);
        break;
    case kNqSourceNoise:
    {
        const double w = p.noiseWidthOct;
        // Distance in Hz between the band's edges, half the width below and above the centre: one
        // octave around 1000 Hz runs from 707 to 1414, so 707 Hz. At 48 kHz that makes the click
        // gain about 10.8. A narrower band gets a larger gain, and the clamp holds it at 200 at
        // most.
        const double bw = p.noiseFreqHz * (std::exp2(w * 0.5) - std::exp2(-w * 0.5));
        const double clickGain =
            std::clamp(p.sampleRate / (2.0 * std::numbers::pi * std::max(bw, 10.0)), 1.0, 200.0);
        NoiseVoice& noise = voice.noise;
        initNoiseVoice(noise, p.noiseSeed, p.sampleRate, p.noiseFreqHz * p.pitch, w, p.click,
                       clickGain);
        // initNoiseVoice receives no start time or envelope, so they are filled in here. This has
        // to be done before the catch-up loop at the end renders with them.
        noise.start = p.start;
        noise.clickTime = ceilToSample(p.start);
        noise.envelope = voice.envelope;
        noise.envelopeRun = voice.envelopeRun;
        noise.clickEnvelope = voiceEnvelope(voice.envelope, 1.0 / p.sampleRate);
        // The click kernel reaches kClickHalfWidth samples to each side, so the voice begins that
        // far ahead of the click.
        voice.firstSample = noise.clickTime - kClickHalfWidth;
        const int64_t end = endAfter(voice.duration, p.sampleRate, p.start);
        // The extra tail is not added to an endless voice, so endSample never passes
        // kNqEndlessVoice.
        voice.endSample = end > kNqEndlessVoice - 2 * kClickHalfWidth ? kNqEndlessVoice
                                                                      : end + 2 * kClickHalfWidth;
        break;
    }
    default:
    {
        // Sample (or an unknown source): without sample data the voice ends where it begins.
        const NqSampleData* data = p.source == kNqSourceSample ? p.sample : nullptr;
        const double l = std::max(p.pitch, 0.001);
        voice.stereo = data != nullptr && data->channels == 2 &&
                       data->channelData[1].size() >= data->channelData[0].size();
        // Starts early enough for the frame at alignOffset to fall on p.start: with start 1000,
        // alignOffset 480 and pitch 2 the voice begins at 760.
        voice.firstSample = ceilToSample(p.start - p.alignOffset / l);
        // An empty range, kept when there is no data; the next render then frees the slot.
        voice.endSample = voice.firstSample;
        if (data == nullptr || data->frames == 0)
            break;
        // Where the data plus the kernel's half-width (stretched when pitched up) has passed.
        voice.endSample = ceilToSample(
            (std::max(l, 1.0) * 16.0 + static_cast<double>(data->frames) - p.alignOffset) / l +
            p.start);
        voice.unityPitch = std::fabs(l - 1.0) < 1e-12;
        if (voice.unityPitch)
        {
            // Splits the read position at the first sample into a whole frame and a fraction. For
            // start 1000.25 and no alignment, firstSample is 1001 and the position 0.75, so
            // readOffset is -1001 and fracOffset 0.75; sample 1003 then reads at 2 + 0.75, which
            // equals 1003 - 1000.25.
            const double v = static_cast<double>(voice.firstSample) - p.start + p.alignOffset;
            const double whole = std::floor(v);
            voice.readOffset = floorToSample(whole) - voice.firstSample;
            voice.fracOffset = v - whole;
            kernelTaps(voice.fracOffset, voice.taps);
        }
        else if (p.pitch > 0.0)
        {
            // When the pitch is exactly one over a whole number, the fractional read positions
            // repeat after that many output samples: pitch 0.25 gives 4. Pitch 0.3 rounds to 3,
            // but 0.3 * 3 is not 1, so phasePeriod stays 0.
            const double period = std::round(1.0 / p.pitch);
            if (period >= 2.0 && period <= kMaxPhasePeriod && p.pitch * period == 1.0)
                voice.phasePeriod = static_cast<int32_t>(period);
        }
        break;
    }
    }
    // Samples before now can no longer be output, so a late voice enters partway through.
    voice.renderPos = std::max(voice.firstSample, p.now);

    // A noise voice that starts late runs its filters over the missed samples, so that they hold
    // what they would hold had it started on time.
    if (p.source == kNqSourceNoise)
    {
        double discarded[kNoiseBlock];
        // The last block is cut to end exactly at renderPos, so that render goes on with the very
        // next sample: 300 missed samples run as 256 and 44. For a voice that is on time the loop
        // does nothing.
        for (int64_t i = voice.firstSample; i < voice.renderPos; i += kNoiseBlock)
            renderNoiseBlock(
                voice.noise, i,
                static_cast<int32_t>(std::min<int64_t>(voice.renderPos - i, kNoiseBlock)),
                discarded);
    }
}

void NqVoices::prepare(double sampleRate)
{
    // Zero, negative, infinite and NaN rates all fall back to 48 kHz. chokeLayer takes its fade
    // length from this value, while a voice uses the rate in its own parameters.
    sampleRate_ = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    prepareToneNoiseTables();
    // Built (and the processor's kernels chosen) here, never on the audio thread.
    prepareSampleKernels();
}

// With the counters back at zero, hits played while the transport is stopped get the same seeds
// again, and the variations start over.
void NqVoices::reset() noexcept
{
    stopAll();
    serialCounter_ = 0;
    stoppedHitCounter_ = 0;
    resetRoundRobin();
}

// Voices that are already sounding are not affected, as each one holds the sample it was given.
void NqVoices::resetRoundRobin() noexcept
{
    for (RoundRobinState& r : roundRobin_)
        r.reset();
}

void NqVoices::renderSynthetic(NqVoice& v, int64_t chunkStart, int64_t from, int64_t to,
                               double* left, double* right) noexcept
{
    const VoiceStartParams& p = v.params;
    double* y = scratch_;
    for (int64_t a = from; a < to; a += kNoiseBlock)
    {
        const auto n = static_cast<int32_t>(std::min<int64_t>(to - a, kNoiseBlock));
        if (p.source == kNqSourceTone)
        {
            renderToneBlock(v.tone, p.start, a, n, y);
            applyEnvelope(v.envelopeRun, v.envelope, p.start, p.sampleRate, a, n, y);
        }
        else
        {
            // The noise voice carries its own envelope and run, so none is applied here; doing so
            // would shape it twice.
            renderNoiseBlock(v.noise, a, n, y);
        }
        // The signal is still a single channel at this point, so filterL alone does the work and
        // the pan gains split the result afterwards.
        if (v.filterL.count > 0)
            for (int32_t m = 0; m < n; ++m)
                y[m] = processCascade(v.filterL, y[m]);
        if (v.fadeLength > 0.0)
            for (int32_t m = 0; m < n; ++m)
            {
                // The gain is 1 up to fadeStart and then falls in a straight line: 48 samples into
                // a fade of 96 it is 0.5. render stops the range before `into` reaches fadeLength,
                // so the gain never turns negative.
                const double into = static_cast<double>(a + m) - v.fadeStart;
                if (into > 0.0)
                    y[m] *= 1.0 - into / v.fadeLength;
            }
        double* l = left + (a - chunkStart);
        if (right != nullptr)
        {
            double* r = right + (a - chunkStart);
            for (int32_t m = 0; m < n; ++m)
            {
                l[m] += y[m] * v.panL;
                r[m] += y[m] * v.panR;
            }
        }
        else
        {
            // On a mono bus the plain gain replaces the pan gains, so panning does not change the
            // level.
            for (int32_t m = 0; m < n; ++m)
                l[m] += y[m] * p.gain;
        }
    }
}

// Reads the interpolated data into sampleL_ and sampleR_, then applies envelope, filters, fade and
// output gain in that order. Which gains apply depends on whether the data and the bus have one or
// two channels.
void NqVoices::renderSampleRange(NqVoice& v, int64_t chunkStart, int64_t from, int64_t to,
                                 double* left, double* right) noexcept
{
    const VoiceStartParams& p = v.params;
    const NqSampleData* data = p.sample;
    if (data == nullptr || data->frames == 0 || from >= to)
        return;
    const auto frames = static_cast<int64_t>(data->frames);
    const float* xl = data->channelData[0].data();
    const float* xr = v.stereo ? data->channelData[1].data() : nullptr;
    const double pitch = std::max(p.pitch, 1e-12);
    // The envelope's time zero is the start of the data, not the aligned onset.
    const double dataStart = p.start - p.alignOffset / pitch;
    const PitchedSource source = pitchedSource(v);

    for (int64_t a = from; a < to; a += kNoiseBlock)
    {
        const auto n = static_cast<int32_t>(std::min<int64_t>(to - a, kNoiseBlock));
        if (v.unityPitch)
        {
            // Begins kTapCentre frames early, so that the taps lie around the wanted frame a +
            // readOffset.
            const int64_t first = a + v.readOffset - kTapCentre;
            fixedTapBlock(v.taps, xl, frames, first, n, sampleL_);
            if (xr != nullptr)
                fixedTapBlock(v.taps, xr, frames, first, n, sampleR_);
        }
        else
        {
            pitchedBlock(source, a, n, sampleL_, sampleR_);
        }
        double* l = left + (a - chunkStart);
        double* r = right != nullptr ? right + (a - chunkStart) : nullptr;
        const bool filtered = v.filterL.count > 0;
        // The common case: past the attack of an endless envelope (Hold "Full" or Decay
        // "Natural") the gain is 1; without a fade or filters only the output gains remain.
        const bool endless = v.envelope.holdFull || v.envelope.decayNatural;
        // Judged at the block's first sample, so the block in which the attack ends still takes
        // the full path. Skipping the envelope afterwards leaves no stale state, because
        // envelopeStep never starts its multiplier for an endless voice.
        const bool flat =
            endless && (static_cast<double>(a) - dataStart) / p.sampleRate >= v.envelope.attack;
        // A voice with a fade set takes the long path even before the fade begins.
        if (flat && v.fadeLength <= 0.0 && !filtered)
        {
            if (xr != nullptr && r != nullptr)
                for (int32_t m = 0; m < n; ++m)
                {
                    l[m] += sampleL_[m] * v.balL;
                    r[m] += sampleR_[m] * v.balR;
                }
            else if (xr != nullptr)
                for (int32_t m = 0; m < n; ++m)
                    l[m] += (static_cast<double>(sampleL_[m]) + sampleR_[m]) * 0.5 * p.gain;
            else if (r != nullptr)
                for (int32_t m = 0; m < n; ++m)
                {
                    l[m] += sampleL_[m] * v.panL;
                    r[m] += sampleL_[m] * v.panR;
                }
            else
                for (int32_t m = 0; m < n; ++m)
                    l[m] += sampleL_[m] * p.gain;
            continue;
        }

        // applyEnvelope multiplies into its buffer, so the buffer has to hold ones first.
        double* gain = scratch_;
        for (int32_t m = 0; m < n; ++m)
            gain[m] = 1.0;
        if (!flat)
            applyEnvelope(v.envelopeRun, v.envelope, dataStart, p.sampleRate, a, n, gain);
        // The fade applies after the filters, the envelope before them.
        double* fade = fade_;
        for (int32_t m = 0; m < n; ++m)
            fade[m] = 1.0;
        if (v.fadeLength > 0.0)
            for (int32_t m = 0; m < n; ++m)
            {
                const double into = static_cast<double>(a + m) - v.fadeStart;
                if (into > 0.0)
                    fade[m] = 1.0 - into / v.fadeLength;
            }

        if (xr != nullptr)
        {
            for (int32_t m = 0; m < n; ++m)
            {
                double yl = sampleL_[m] * gain[m];
                double yr = sampleR_[m] * gain[m];
                // Both cascades are designed from the same settings, so filterL.count answers for
                // filterR too. Each channel needs its own cascade because the filters keep state.
                if (filtered)
                {
                    yl = processCascade(v.filterL, yl);
                    yr = processCascade(v.filterR, yr);
                }
                yl *= fade[m];
                yr *= fade[m];
                if (r != nullptr)
                {
                    l[m] += yl * v.balL;
                    r[m] += yr * v.balR;
                }
                else
                {
                    // A mono bus hears both channels; pan does not apply, as for mono sources.
                    l[m] += (yl + yr) * 0.5 * p.gain;
                }
            }
            continue;
        }
        for (int32_t m = 0; m < n; ++m)
        {
            double y = sampleL_[m] * gain[m];
            if (filtered)
                y = processCascade(v.filterL, y);
            y *= fade[m];
            if (r != nullptr)
            {
                l[m] += y * v.panL;
                r[m] += y * v.panR;
            }
            else
            {
                l[m] += y * p.gain;
            }
        }
    }
}

// Adds to left and right without clearing them, so the caller provides the starting content; a
// null right means a mono bus. Finished voices are freed here, and each layer's count of active
// voices is renewed.
void NqVoices::render(int64_t chunkStart, int32_t count, double* left, double* right) noexcept
{
    const int64_t chunkEnd = chunkStart + count;
    for (int32_t layer = 0; layer < kNqLayerCount; ++layer)
    {
        int32_t active = 0;
        for (NqVoice& v : voices_[layer])
        {
            if (!v.active)
                continue;
            const VoiceStartParams& p = v.params;
            // For a voice that starts after this chunk, `from` is not below `to`, and the loops
            // below simply do not run.
            const int64_t from = std::max(v.renderPos, chunkStart);
            int64_t to = std::min(v.endSample, chunkEnd);
            // A fade that completes in this chunk ends the voice at its first sample past the
            // fade.
            bool faded = false;
            // A fade from 1000 over 96 samples renders up to 1095 and ends the voice at 1096. If
            // it was already over at `from`, nothing more is rendered and the slot is freed.
            if (v.fadeLength > 0.0)
                for (int64_t i = from; i < to; ++i)
                    if (static_cast<double>(i) - v.fadeStart >= v.fadeLength)
                    {
                        faded = true;
                        to = i;
                        break;
                    }
            if (p.source == kNqSourceTone || p.source == kNqSourceNoise)
                renderSynthetic(v, chunkStart, from, to, left, right);
            else
                renderSampleRange(v, chunkStart, from, to, left, right);
            if (faded)
            {
                v.active = false;
                continue;
            }
            // Only a loop that ran moves the position: a voice that starts after this chunk
            // keeps its start for the next one.
            if (to > from)
                v.renderPos = to;
            flushCascadeState(v.filterL);
            flushCascadeState(v.filterR);
            if (p.source == kNqSourceNoise)
                flushNoiseState(v.noise);
            // A voice still waiting for its first sample counts as active as well.
            if (v.renderPos < v.endSample)
                ++active;
            else
                v.active = false;
        }
        activeCount_[layer] = active;
    }
}

// Cuts the voices at once, without a fade. The counts are cleared here too, as they would
// otherwise stay until the next render.
void NqVoices::stopAll() noexcept
{
    for (auto& pool : voices_)
        for (NqVoice& v : pool)
            v.active = false;
    std::fill(std::begin(activeCount_), std::end(activeCount_), 0);
}

// The test uses the hit's start and not firstSample, so a voice already playing its lead-in before
// that start is stopped as well. activeCount_ follows at the next render.
void NqVoices::stopVoicesStartingAfter(int64_t now) noexcept
{
    for (auto& pool : voices_)
        for (NqVoice& v : pool)
            if (v.active && v.params.start > static_cast<double>(now))
                v.active = false;
}

// Only sample voices are concerned, since tone and noise read nothing from a kit. A voice whose
// present fade ends sooner keeps it.
void NqVoices::fadeKitGeneration(uint64_t generation, double at, double length) noexcept
{
    for (auto& pool : voices_)
        for (NqVoice& v : pool)
            if (v.active && v.params.source == kNqSourceSample && v.kitGeneration == generation)
                fadeOutVoice(v, at, length);
}

// Sample voices hold plain pointers to their kit's data, so that data has to stay alive as long as
// this returns true. After fadeKitGeneration it turns false only once render has brought the fades
// to their end.
bool NqVoices::hasSampleVoicesOf(uint64_t generation) const noexcept
{
    for (const auto& pool : voices_)
        for (const NqVoice& v : pool)
            if (v.active && v.params.source == kNqSourceSample && v.kitGeneration == generation)
                return true;
    return false;
}
