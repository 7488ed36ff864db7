// The band-passed "Noise" of a layer with its band-limited click. Pure functions of their
// arguments or of the voice record they are given.
#pragma once

#include <cstdint>

#include "engine/DspHelpers.h"
#include "engine/Envelope.h"
#include "engine/WindowedSinc.h"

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

// Longest block renderNoiseBlock takes at once.
inline constexpr int32_t kNoiseBlock = 256;

// renderNoiseVoice for the n (at most kNoiseBlock) consecutive engine samples i0 .. i0 + n - 1,
// into out[0 .. n-1], with the FIR running along the block (vectorised). The same values as n
// calls of renderNoiseVoice (the same operations in the same order); the two forms share their
// state and may be mixed.
void renderNoiseBlock(NoiseVoice& noise, int64_t i0, int32_t n, double* out) noexcept;
