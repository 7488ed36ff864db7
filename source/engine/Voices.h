// Voice triggering and rendering: for every accepted hit the four layers each start a voice
// (tone, noise, or the kit's samples) with humanise, choke and voice stealing, and once per chunk
// every active voice renders into the samples signal. All randomness is a hash of a seed and an
// index, so a hit at the same project position sounds the same on every playback.
//
// Real-time: NqVoices holds fixed arrays only; prepare() builds the process-wide kernel tables,
// everything else is noexcept and allocates nothing.
#pragma once

#include <cstdint>
#include <limits>

#include "engine/Detector.h"
#include "engine/DspHelpers.h"
#include "engine/Envelope.h"
#include "engine/Noise.h"
#include "engine/Random.h"
#include "engine/Tone.h"
#include "model/NqSettings.h"

// Decoded, resampled sample data of a kit (immutable, shared by the kit and the sample cache).
struct NqSampleData;
class NqMidiOutput;

namespace PalvoroNQ
{
struct SincTable;
}

inline constexpr int32_t kNqLayerCount = 4;
inline constexpr int32_t kNqVoicesPerLayer = 10;
inline constexpr int32_t kNqRoundRobinZones = 32;
// End sample of a voice that never ends by itself (Hold "Full" or Decay "Natural").
inline constexpr int64_t kNqEndlessVoice = std::numeric_limits<int64_t>::max();

enum NqVoiceSource : int32_t
{
    kNqSourceSample = 0,
    kNqSourceTone = 1,
    kNqSourceNoise = 2,
};

// Everything a voice needs to start; built on the stack for each voice and copied whole.
struct VoiceStartParams
{
    int32_t source = kNqSourceTone;
    double start = 0.0; // fractional engine sample
    int64_t now = 0;    // engine sample being analysed: no voice renders before it
    double sampleRate = 48000.0;
    double gain = 1.0; // linear, with polarity, zone weight and sample gain
    double pan = 0.0;  // -1 left .. +1 right
    double highPassHz = 20.0;
    double lowPassHz = 20000.0;
    double attack = 0.0; // seconds
    double hold = 0.0;
    double decay = 1.0;
    bool holdFull = false;
    bool decayNatural = false;
    const NqSampleData* sample = nullptr;
    double alignOffset = 0.0; // data position that lands on start
    double pitch = 1.0;       // ratio
    double toneStartHz = 110.0;
    double toneEndHz = 52.0;
    double pitchTime = 0.045; // seconds
    double pitchCurve = 0.5;
    double toneDrive = 0.0;
    uint64_t noiseSeed = 0;
    double noiseFreqHz = 4000.0;
    double noiseWidthOct = 1.5;
    double click = 0.5;
};

struct NqVoice
{
    VoiceStartParams params;
    NqEnvelope envelope; // from params, kept together for the render loop
    NqEnvelopeRun envelopeRun;
    bool active = false;
    bool stereo = false; // two-channel sample data
    bool unityPitch = false;
    uint64_t serial = 0; // larger = newer
    uint64_t kitGeneration = 0;
    int64_t firstSample = 0;
    int64_t endSample = 0;
    int64_t renderPos = 0;
    // Unity-pitch sample playback (fixed taps).
    int64_t readOffset = 0;
    double fracOffset = 0.0;
    float taps[32] = {};
    // Pitched down to exactly 1 / phasePeriod (an octave or two): every phasePeriod-th output has
    // the same phase, so the phase-table taps stay fixed along each such run; 0 otherwise.
    int32_t phasePeriod = 0;
    double duration = 0.0;   // envelope duration, seconds
    double fadeStart = 0.0;  // engine samples
    double fadeLength = 0.0; // samples; 0 = not fading
    double panL = 1.0, panR = 1.0;
    double balL = 1.0, balR = 1.0;
    BiquadCascade filterL;
    BiquadCascade filterR;
    ToneVoice tone;
    NoiseVoice noise;
};

// Per layer: the cycle counter and last pick of each velocity zone (zone index modulo 32).
struct RoundRobinState
{
    int32_t counter[kNqRoundRobinZones] = {};
    int32_t lastPick[kNqRoundRobinZones] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    void reset() noexcept;
};

// What the voices read of the current kit: plain views that the kit builds beside its data
// before handing the kit to the audio thread.
struct NqZoneSample
{
    const NqSampleData* sample = nullptr;
    double gain = 1.0;        // linear, of the sample reference
    double alignOffset = 0.0; // aligned onset in the data, samples
};

struct NqZoneView
{
    int32_t velLow = 1;
    int32_t velHigh = 127;
    const NqZoneSample* samples = nullptr;
    int32_t sampleCount = 0;
};

struct NqKitSlotView
{
    bool playable = false; // present, no failed sample, at least one zone
    bool random = false;   // "random" variation choice, else in turn
    double velocityCrossfade = 0.0;
    const NqZoneView* zones = nullptr;
    int32_t zoneCount = 0;
};

struct NqKitView
{
    uint64_t generation = 0;
    NqKitSlotView slots[kNqLayerCount];
};

// Velocity zones of a slot that play velocity v: up to two, with their cross-fade weights.
// Returns the count (0 only when no zone has samples).
int32_t selectZones(const NqKitSlotView& slot, double velocity, int32_t zoneIndex[2],
                    double weight[2]) noexcept;

// Which of a zone's `count` samples plays: in turn, or at random (r) without repeating the last.
int32_t chooseVariation(RoundRobinState& state, int32_t zoneIndex, int32_t count, bool random,
                        uint64_t r) noexcept;

// The engine's view of one hit's surroundings when it is triggered.
struct VoiceTriggerContext
{
    const NqSettings* settings = nullptr;
    double sampleRate = 48000.0;
    int32_t lookahead = 0;          // L, samples
    uint64_t humaniseSeed = 0;      // the instance's seed
    bool transportPlaying = false;  // the host reports a transport and it plays
    int64_t projectPosition = 0;    // project sample position of the current chunk's start
    int64_t chunkStart = 0;         // engine sample of the current chunk's start
    const NqKitView* kit = nullptr; // current kit, or none
    uint64_t kitGeneration = 0;     // generation of the current kit, 0 without one
};

void startVoice(NqVoice& voice, const VoiceStartParams& params, uint64_t serial,
                uint64_t kitGeneration) noexcept;

// Sample playback kernel: Kaiser-windowed sinc, half-width 16 samples, cutoff 0.9, beta 8.
inline constexpr int32_t kSampleKernelTaps = 32;
inline constexpr int32_t kSamplePhaseRows = 513; // phases i/512, i = 0..512
const PalvoroNQ::SincTable& samplePlaybackKernel();
// The instruction set the playback kernels use: 0 portable, 1 AVX2 with FMA, 2 AVX-512 (x86).
// Chosen at the first prepare as the best the processor runs; tests set a level (at most that
// one; -1 for the best) to compare the forms, and get the level in use.
int32_t sampleKernelLevel(int32_t requested) noexcept;
// Row i of the phase table: the kernel at the 32 tap distances |i/512 - (k - 15)|, summing to 1.
const float* samplePhaseRow(int32_t row);

// The value of a sample voice at engine sample i (data read through the kernel of its pitch
// mode, times the envelope), before fade, filters and gains; right is 0 for one-channel data.
void renderSampleVoice(const NqVoice& voice, int64_t i, double& left, double& right) noexcept;
// Starts (or shortens) a fade of an active voice from `at` over `length` samples.
void fadeOutVoice(NqVoice& voice, double at, double length) noexcept;

class NqVoices
{
  public:
    // Builds the process-wide kernel tables (the audio thread never does) and stores the rate.
    void prepare(double sampleRate);
    // All voices stop, serial and stopped-transport hit counter to 0, round-robin state cleared.
    void reset() noexcept;
    // Call at the start of a chunk in which the transport switches from stopped to playing.
    void resetRoundRobin() noexcept;

    // Starts the hit's voices on every layer that sounds and schedules its MIDI note (when MIDI
    // Out is on and midi is given). timeBase: exact onset with Phase Align on and L > 0, else
    // the detected position; velocityCurve: the velocity mapping before the output range;
    // velocity: 1..127; now: the engine sample being analysed. Returns true when a voice or the
    // note had to start before `now` (late).
    bool triggerVoices(const VoiceTriggerContext& context, double timeBase, int64_t hitPos,
                       double velocityCurve, double velocity, int64_t now,
                       NqMidiOutput* midi) noexcept;

    // The per-hit seed: from the project position while the transport plays, else from a
    // counter of hits.
    uint64_t hitSeed(const VoiceTriggerContext& context, int64_t hitPos) noexcept;

    // Takes a voice of the layer's pool (fading or stealing as needed) and starts it; true when
    // it is late.
    bool allocateVoice(int32_t layer, const VoiceStartParams& params,
                       uint64_t kitGeneration) noexcept;
    // Every active voice of the layer that started before `at` fades out over 10 ms from `at`.
    void chokeLayer(int32_t layer, double at) noexcept;

    // Renders engine samples chunkStart .. chunkStart + count - 1 of every active voice, adding
    // into left and right (right null for a one-channel bus); updates the active counts.
    void render(int64_t chunkStart, int32_t count, double* left, double* right) noexcept;

    void stopAll() noexcept;
    // Stops every active voice whose start lies after `now` (the lookahead changed).
    void stopVoicesStartingAfter(int64_t now) noexcept;
    // Fades the sample voices of a kit generation (a new kit was taken).
    void fadeKitGeneration(uint64_t generation, double at, double length) noexcept;
    bool hasSampleVoicesOf(uint64_t generation) const noexcept;

    // Voices of the layer still active after the last render.
    int32_t activeVoices(int32_t layer) const noexcept { return activeCount_[layer]; }
    const NqVoice& voice(int32_t layer, int32_t index) const noexcept
    {
        return voices_[layer][index];
    }
    RoundRobinState& roundRobin(int32_t layer) noexcept { return roundRobin_[layer]; }

  private:
    // Tone and noise voices render block by block through scratch_; sample voices per sample.
    void renderSynthetic(NqVoice& voice, int64_t chunkStart, int64_t from, int64_t to, double* left,
                         double* right) noexcept;
    void renderSampleRange(NqVoice& voice, int64_t chunkStart, int64_t from, int64_t to,
                           double* left, double* right) noexcept;

    NqVoice voices_[kNqLayerCount][kNqVoicesPerLayer];
    double scratch_[kNoiseBlock] = {};
    float sampleL_[kNoiseBlock] = {};
    float sampleR_[kNoiseBlock] = {};
    double fade_[kNoiseBlock] = {};
    RoundRobinState roundRobin_[kNqLayerCount];
    int32_t activeCount_[kNqLayerCount] = {};
    uint64_t serialCounter_ = 0;
    uint64_t stoppedHitCounter_ = 0;
    double sampleRate_ = 48000.0;
};
