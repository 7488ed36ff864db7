// The processor's ready-to-use form of a learned model at the current sample rate, its
// building from the two model blobs (the processor's store of them, which takes its lock, is
// plugin/NqModelStore.h), the model score of a hit and the engine's checks whether
// the model can score with the current lookahead.
//
// Ownership: instances are built on the user-interface thread and never changed afterwards.
// The processor keeps one under shared ownership (kit load requests share it); the engine gets
// a separate instance through its model mailbox and hands replaced ones back through the ring,
// so the audio thread never builds or frees one.
#pragma once

#include "model/HitFeatures.h"
#include "engine/NqMailbox.h"
#include "model/LearnedModel.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace PalvoroNQ
{

inline constexpr int kTemplateShiftCount = 8;

// The template at the current rate as eight unit-energy copies, copy k delayed by k/8 sample.
struct PreparedTemplate
{
    std::int32_t length = 0;
    double rate = 0.0;
    std::array<std::vector<float>, kTemplateShiftCount> shifted;
};

} // namespace PalvoroNQ

struct NqRuntimeModel
{
    PalvoroNQ::LearnedModel model; // the template stays at its own rate here
    PalvoroNQ::PreparedTemplate preparedTemplate;
    double templateOnset = 0.0;    // onset within the resampled template, samples
    std::int32_t windowAtRate = 0; // feature window at the current rate; 0 = none
    std::uint64_t generation = 0;  // the processor's model counter; 0 = empty model
};

using NqModelMailbox = NqMailbox<NqRuntimeModel>;

namespace PalvoroNQ
{

// Fills `prepared` from a template already at `rate`. A copy without energy (or with energy
// that is not finite) becomes all zeros.
void prepareTemplate(PreparedTemplate& prepared, const std::vector<float>& values, double rate);

// A new runtime model for the sample rate: the window converted, the template resampled
// (32 zero crossings, beta 9, cutoff 0.96) and prepared, its onset estimated. A template that
// would exceed 65,536 values at the new rate, or a rate the resampler refuses, leaves the
// prepared template empty.
std::unique_ptr<NqRuntimeModel> runtimeModelForRate(const LearnedModel& model, double sampleRate,
                                                    std::uint64_t generation);

// The two blobs parsed into a default model; a part that does not parse is absent (the model
// is not valid without a fingerprint, has no template without a template blob).
struct ParsedModelBlobs
{
    LearnedModel model;
    bool fingerprintOk = false;
    bool templateOk = false;
};
ParsedModelBlobs parseModelBlobs(std::span<const std::uint8_t> fprt,
                                 std::span<const std::uint8_t> tmpl);

// Mailbox operations for models (producer side: user-interface thread).
void pushRuntimeModel(NqModelMailbox& box, std::unique_ptr<NqRuntimeModel> model);
void freeRetiredModels(NqModelMailbox& box);
void drainModelMailbox(NqModelMailbox& box);

// The model score of a hit: 0 for a model that is not valid; with a bleed component the mean
// log-likelihood ratio of target over bleed across the 16 bands (a hit not heard in some bands
// taken, for each class, less the offset that lines its heard bands up with the class's mean),
// otherwise minus the RMS of the band z-scores (deviations at least 3 dB; a stroke heard under
// the drum's own ringing, heardBandsUnderRinging, with the drum's sound in the bands it was heard
// in, over those bands less the offset that lines them up). Level and rise time never count.
double fingerprintScore(const LearnedModel& model, const HitFeatures& features) noexcept;

// The score below which a hit is rejected as bleed, for Detect Bleed Rejection r (0..1).
double scoreThreshold(const LearnedModel& model, double bleedRejection) noexcept;

// ---- engine-side checks (audio thread); `model` is the engine's current model or null ----

// Lookahead minus 2.5 ms, between 0 and 40 ms, in samples.
std::int32_t defaultFingerprintLength(double sampleRate, std::int64_t lookahead) noexcept;
// The model's window at the rate when it has one, else the default length.
std::int32_t effectiveFingerprintWindow(const NqRuntimeModel* model, double sampleRate,
                                        std::int64_t lookahead) noexcept;
bool modelWindowFits(const NqRuntimeModel* model, double sampleRate,
                     std::int64_t lookahead) noexcept;
bool modelScoringActive(const NqRuntimeModel* model, double sampleRate, std::int64_t lookahead,
                        double bleedRejection) noexcept;
bool modelScoringBlocked(const NqRuntimeModel* model, double sampleRate, std::int64_t lookahead,
                         double bleedRejection) noexcept;

} // namespace PalvoroNQ
