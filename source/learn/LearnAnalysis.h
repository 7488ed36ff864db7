// The learn analysis: the hits captured during a Learn run, split into drum and bleed by a
// two-component Gaussian mixture over their features (or their level alone), turned into a
// learned model and suggested detection settings. Runs on the user-interface thread under the
// controller's learn mutex; never fails with an error, only with `ok` false and a message.
#pragma once

#include "protocol/NqLearnCapture.h"
#include "model/LearnedModel.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace PalvoroNQ
{

struct LearnResult
{
    bool ok = false;
    std::string message; // the reason when not ok
    std::int32_t hitCount = 0;
    std::int32_t targetCount = 0;
    std::int32_t bleedCount = 0;
    std::vector<std::int32_t> classes; // per capture: 1 drum, 0 bleed
    std::vector<float> scores;         // per capture: the model score
    LearnedModel model;
    double threshold = -30.0; // dB
    double release = 200.0;   // ms
    double velLow = -40.0;    // dB
    double velHigh = -6.0;    // dB
    double f0 = 0.0;          // Hz
    bool hasThreshold = false;
    bool hasRelease = false;
    bool hasVelocity = false;
};

using FeatureVector = std::array<double, kHitFeatureCount>;

// One component of the mixture, in double precision.
struct MixtureComponent
{
    FeatureVector mean{};
    FeatureVector var{};
    double weight = 0.5;
};

inline constexpr const char* kLearnTooFewHits =
    "Not enough hits yet: play a few more (at least 4).";
inline constexpr const char* kLearnAllBleed =
    "Every hit is marked as bleed: mark at least one as the drum.";

// labels: one per capture, -1 unmarked, 1 drum, 0 bleed (missing entries count as -1).
LearnResult analyseLearnHits(const std::vector<NqLearnCapture>& captures,
                             const std::vector<std::int32_t>& labels, double rate);

// Weighted means and floored variances of all 18 features; the weight is left alone.
void accumulateFeatureStats(MixtureComponent& component, const std::vector<FeatureVector>& hits,
                            const std::vector<double>& weights);
void finaliseFeatureStats(const MixtureComponent& component, std::int32_t count,
                          ComponentStats& out);
// Over feature 16 alone when levelOnly, else over the 16 bands.
double gaussianLogLikelihood(const MixtureComponent& component, const FeatureVector& x,
                             bool levelOnly);
// Linear interpolation between the sorted values; 0 for an empty list. Values that are not
// finite are left out.
double percentile(std::vector<double> values, double p);
// The fundamental of x by a cumulative-mean-normalised difference search; 0 when none is found.
double estimateF0(const float* x, std::int32_t n, double sampleRate, double lowestHz,
                  double highestHz);

} // namespace PalvoroNQ
