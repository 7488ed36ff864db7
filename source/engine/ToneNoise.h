// The synthetic sources of a layer: the swept "Tone" sine with its harmonics, the band-passed
// "Noise" with its band-limited click, and the envelope that shapes every voice (sample voices
// too). Everything here is a pure function of its arguments or of the state record it is given,
// so the controller may compute tones on its own thread with its own ToneVoice.
#pragma once

#include <cstdint>

#include "engine/DspHelpers.h"
#include "engine/WindowedSinc.h"

// Attack, hold and decay of a voice, in seconds. holdFull keeps the voice at full level after
// its attack; decayNatural keeps it there after its hold (both make the voice endless).
struct NqEnvelope
{
    double attack = 0.0;
    double hold = 0.0;
    double decay = 1.0;
    bool holdFull = false;
    bool decayNatural = false;
};

// Gain of the envelope at t seconds after the voice's time zero: a linear attack, the hold,
// then a fall of 60 dB per Decay. 0 before time zero (and for NaN).
double voiceEnvelope(const NqEnvelope& envelope, double t) noexcept;

// Seconds until the envelope has fallen to -100 dB; 1e30 for an endless voice.
double envelopeDuration(const NqEnvelope& envelope) noexcept;

// voiceEnvelope for consecutive output samples: in the decay the gain runs on a per-sample
// multiplier, recomputed exactly every 256 samples, so that a voice needs no power function per
// sample.
struct NqEnvelopeRun
{
    double value = 0.0;
    double step = 1.0; // gain ratio of one sample in the decay
    int32_t left = 0;  // samples the multiplier may still run
};

void initEnvelopeRun(NqEnvelopeRun& run, const NqEnvelope& envelope, double sampleRate) noexcept;

inline double envelopeStep(NqEnvelopeRun& run, const NqEnvelope& e, double t) noexcept
{
    if (run.left > 0)
    {
        --run.left;
        run.value *= run.step;
        return run.value;
    }
    run.value = voiceEnvelope(e, t);
    // The decay lasts to the end, so from here on one multiplication per sample is exact up to
    // rounding.
    if (!e.holdFull && !e.decayNatural && t >= e.attack && t - e.attack >= e.hold)
        run.left = 255;
    return run.value;
}

// The layer's tone settings, with the time in seconds and curve/drive as fractions.
struct NqToneSettings
{
    double startHz = 110.0;
    double endHz = 52.0;
    double timeSeconds = 0.045;
    double curve = 0.5; // -1..1
    double drive = 0.0; // 0..1
};

struct ToneVoice
{
    double sampleRate = 48000.0;
    double f0 = 110.0; // start frequency, pitch applied
    double f1 = 52.0;  // end frequency, pitch applied
    double sweepTime = 0.045;
    double curve = 2.0; // exponent k of the sweep
    double phaseAtT = 0.0;
    double norm = 1.0;
    double h[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
    double steadyGain[5] = {1.0, 1.0, 1.0, 1.0, 1.0}; // anti-alias gains at f1
    // Phasor of the steady part after the sweep.
    double sinPhase = 0.0;
    double cosPhase = 1.0;
    double sinStep = 0.0;
    double cosStep = 1.0;
    int32_t counter = 0;
    bool phasorActive = false;
};

void setupToneVoice(ToneVoice& tone, const NqToneSettings& settings, double sampleRate,
                    double pitch) noexcept;

// The tone at t seconds after its start, computed directly from t.
double toneSample(const ToneVoice& tone, double t) noexcept;

// As toneSample, but the steady part after the sweep runs on a phasor: call it once per output
// sample with increasing t.
double renderToneVoice(ToneVoice& tone, double t) noexcept;

// Half-width of the click kernel in samples; the noise runs this far ahead of the click.
inline constexpr int32_t kClickHalfWidth = 64;
inline constexpr int32_t kClickTaps = 2 * kClickHalfWidth + 1;

// The click kernel (half-width 64, cutoff 0.85, Kaiser beta 10.06), built once per process on
// first use. prepareToneNoiseTables() builds it; call it from prepare so that the audio thread
// never does.
const PalvoroNQ::SincTable& clickKernelTable();
// 1 / (sum of the click kernel at the integer distances -64..64).
double clickKernelNorm();
void prepareToneNoiseTables();

struct NoiseVoice
{
    uint64_t seed = 0;
    double sampleRate = 48000.0;
    double start = 0.0;    // the voice's start time (engine samples)
    int64_t clickTime = 0; // ceil(start)
    NqEnvelope envelope;
    double clickAmount = 0.5;
    double clickGain = 1.0;
    NqEnvelopeRun envelopeRun;
    double clickEnvelope = 1.0; // the envelope one sample after the start
    const PalvoroNQ::SincTable* clickTable = nullptr;
    double clickNorm = 1.0;
    PalvoroNQ::Biquad bandPass;
    // The last 129 noise inputs, stored twice so that 129 consecutive values read without
    // wrapping.
    float ring[2 * kClickTaps] = {};
    int32_t writePos = 0;
    float fir[kClickTaps] = {};
};

// Band-pass, ring and FIR of a noise voice; the click table must exist (prepareToneNoiseTables).
void initNoiseVoice(NoiseVoice& noise, uint64_t seed, double sampleRate, double centreHz,
                    double widthOct, double click, double clickGain) noexcept;

// Value of the noise voice at engine sample i; call once per sample with increasing i.
double renderNoiseVoice(NoiseVoice& noise, int64_t i) noexcept;
