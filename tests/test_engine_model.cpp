// Hit analysis with a learned model: template alignment, the model score and its gating, the
// learned veto coupling, and where an accepted hit's voices start.
#include "engine/NqEngine.h"
#include "engine/WindowedSinc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace
{

using PalvoroNQ::LearnedModel;

constexpr double kFs = 48000.0;
constexpr int32_t kTemplateLength = 240; // 5 ms

// A drum-like onset: a sharp attack into a decaying 180 Hz sine, scaled to unit energy.
std::vector<float> makeTemplate()
{
    std::vector<float> t(kTemplateLength);
    double e = 0.0;
    for (int32_t j = 0; j < kTemplateLength; ++j)
    {
        const double v =
            std::exp(-j / 90.0) * std::sin(2.0 * std::numbers::pi * 180.0 * j / kFs + 0.6) +
            0.3 * std::exp(-j / 15.0) * std::sin(2.0 * std::numbers::pi * 2200.0 * j / kFs);
        t[static_cast<size_t>(j)] = static_cast<float>(v);
        e += v * v;
    }
    for (float& v : t)
        v = static_cast<float>(v / std::sqrt(e));
    return t;
}

std::unique_ptr<NqRuntimeModel> modelWith(const LearnedModel& m, uint64_t generation = 1)
{
    return PalvoroNQ::runtimeModelForRate(m, kFs, generation);
}

// The template, delayed by `shift` samples and scaled, planted at `pos`.
void plant(std::vector<float>& x, int64_t pos, double shift, double gain)
{
    const std::vector<float> t = PalvoroNQ::sincShiftBuffer(makeTemplate(), shift, kTemplateLength);
    for (int32_t j = 0; j < kTemplateLength; ++j)
        x[static_cast<size_t>(pos + j)] += static_cast<float>(gain * t[static_cast<size_t>(j)]);
}

// What Learn would have stored: the planted sound as the analysis sees it, after the input's
// 20 Hz high-pass, at unit energy.
LearnedModel templateModel()
{
    std::vector<float> x(2000, 0.0f);
    plant(x, 1000, 0.0, 1.0);
    PalvoroNQ::Biquad hp =
        PalvoroNQ::designBiquad(PalvoroNQ::kBiquadHighPass, kFs, 20.0, 0.70710678);
    std::vector<float> t(kTemplateLength);
    double e = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double y = PalvoroNQ::processBiquad(hp, x[i]);
        if (i >= 1000 && i < 1000 + kTemplateLength)
        {
            t[i - 1000] = static_cast<float>(y);
            e += y * y;
        }
    }
    for (float& v : t)
        v = static_cast<float>(v / std::sqrt(e));
    LearnedModel m;
    m.templateRate = kFs;
    m.templateValues = t;
    return m;
}

// A model that scores: every band's mean and deviation given; no template.
LearnedModel scoringModel(float mean, float sd, bool bleed = false)
{
    LearnedModel m;
    m.valid = true;
    m.fingerprintWindow = 360;
    for (size_t b = 0; b < PalvoroNQ::kHitFeatureCount; ++b)
    {
        m.target.mean[b] = mean;
        m.target.sd[b] = sd;
    }
    m.target.count = 10;
    if (bleed)
    {
        m.hasBleed = true;
        m.bleed = m.target;
    }
    return m;
}

struct Engine
{
    explicit Engine(NqSettings settings = NqSettings{})
    {
        engine.prepare(kFs, 256);
        engine.setSettings(settings, 0);
        engine.setEditorOpen(true);
    }
    void give(std::unique_ptr<NqRuntimeModel> m)
    {
        PalvoroNQ::pushRuntimeModel(engine.modelBox(), std::move(m));
    }
    void run(const std::vector<float>& main, const std::vector<float>& sc = {})
    {
        NqMidiEventBuffer midi;
        std::vector<float> out(256);
        for (size_t pos = 0; pos < main.size(); pos += 256)
        {
            const auto n = static_cast<int32_t>(std::min<size_t>(256, main.size() - pos));
            const float* in[2] = {main.data() + pos, main.data() + pos};
            float* o[2] = {out.data(), out.data()};
            const float* s[2] = {sc.empty() ? nullptr : sc.data() + pos,
                                 sc.empty() ? nullptr : sc.data() + pos};
            engine.process(in, o, 2, sc.empty() ? nullptr : s, sc.empty() ? 0 : 2, n, NqTransport{},
                           midi);
        }
    }
    std::vector<HitRecord> hits() const
    {
        std::vector<HitRecord> v;
        for (int32_t i = 0; i < engine.recentHitCount(); ++i)
            v.push_back(engine.recentHit(i));
        return v;
    }
    NqEngine engine;
};

TEST(TemplateAlignment, FindsASubSampleShiftOnTheRing)
{
    LearnedModel raw;
    raw.templateRate = kFs;
    raw.templateValues = makeTemplate();
    const auto model = modelWith(raw);
    ASSERT_EQ(model->preparedTemplate.length, kTemplateLength);
    SampleRing ring;
    ring.resize(4096);
    std::vector<float> x(4096, 0.0f);
    plant(x, 1000, 0.375, 1.0);
    for (int64_t t = 0; t < 4096; ++t)
        ring.at(t) = x[static_cast<size_t>(t)];
    const float* copies[8];
    for (int k = 0; k < 8; ++k)
        copies[k] = model->preparedTemplate.shifted[static_cast<size_t>(k)].data();
    std::vector<float> scratch(2048);
    double corr = 0.0;
    const double onset = alignHitToTemplate(ring, 960, 1040, copies, kTemplateLength, 0, 4000, corr,
                                            999.0, scratch.data(), scratch.size());
    EXPECT_NEAR(onset, 1000.375, 0.05);
    EXPECT_GT(corr, 0.99);

    // A scratch too small for the window still aligns (with its own buffer).
    double corr2 = 0.0;
    EXPECT_NEAR(alignHitToTemplate(ring, 960, 1040, copies, kTemplateLength, 0, 4000, corr2, 999.0,
                                   scratch.data(), 16),
                onset, 1e-12);
    // No usable window or template: the refined onset stays, correlation 0.
    EXPECT_EQ(alignHitToTemplate(ring, 960, 1040, copies, 8, 0, 4000, corr, 999.0, scratch.data(),
                                 scratch.size()),
              999.0);
    EXPECT_EQ(corr, 0.0);
    EXPECT_EQ(alignHitToTemplate(ring, 960, 1040, copies, kTemplateLength, 0, 1100, corr, 999.0,
                                 scratch.data(), scratch.size()),
              999.0);
}

TEST(HitAnalysisWithModel, PlantedHitIsAlignedToTheTemplate)
{
    Engine e;
    e.give(modelWith(templateModel()));
    std::vector<float> x(12000, 0.0f);
    plant(x, 4000, 0.375, 3.0);
    e.run(x);
    const auto h = e.hits();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(h[0].flags & kHitAligned);
    EXPECT_TRUE(h[0].flags & kHitAccepted);
    EXPECT_NEAR(static_cast<double>(h[0].onset) + h[0].onsetFraction, 4000.375, 0.05);
    EXPECT_GT(h[0].correlation, 0.95);
    EXPECT_NE(h[0].shift, 0.0f); // differs from the waveform refinement
}

TEST(HitAnalysisWithModel, LookaheadZeroNeitherAlignsNorScores)
{
    NqSettings s;
    s.lookaheadMs = 0.0;
    Engine e(s);
    LearnedModel m = scoringModel(40.0f, 3.0f); // would reject every hit if it scored
    const LearnedModel t = templateModel();
    m.templateRate = t.templateRate;
    m.templateValues = t.templateValues;
    e.give(modelWith(m));
    std::vector<float> x(12000, 0.0f);
    plant(x, 4000, 0.375, 3.0);
    e.run(x);
    const auto h = e.hits();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].onsetFraction, 0.0f); // the detected sample itself
    EXPECT_EQ(h[0].flags & (kHitAligned | kHitRejectedByScore), 0);
    EXPECT_TRUE(h[0].flags & kHitAccepted);
    EXPECT_EQ(h[0].score, 0.0f);
    EXPECT_EQ(h[0].correlation, 0.0f);
}

TEST(HitAnalysisWithModel, UnlikeSoundKeepsTheRefinedOnset)
{
    Engine e;
    e.give(modelWith(templateModel()));
    std::vector<float> x(12000, 0.0f);
    // A burst of noise: nothing like the template.
    for (uint64_t j = 0; j < 1440; ++j)
        x[4000 + j] = static_cast<float>(0.3 * unitSigned(splitMix64(j)));
    e.run(x);
    const auto h = e.hits();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].flags & kHitAligned);
    EXPECT_LT(h[0].correlation, 0.3f);
    EXPECT_EQ(h[0].shift, 0.0f);
}

TEST(HitAnalysisWithModel, ScoreGating)
{
    // The planted hit's band features lie within a few dB of 0 (their mean is removed), so a
    // target at 0 with wide deviations matches; one at +40 dB does not.
    struct Case
    {
        const char* name;
        LearnedModel model;
        double rejection;
        bool rejected;
    } cases[] = {
        {"close target passes at 50 %", scoringModel(0.0f, 100.0f), 0.5, false},
        {"far target is rejected at 50 %", scoringModel(40.0f, 3.0f), 0.5, true},
        {"rejection 0 never rejects", scoringModel(40.0f, 3.0f), 0.0, false},
        {"equal bleed: score 0 meets threshold 0 at 50 %", scoringModel(0.0f, 5.0f, true), 0.5,
         false},
        {"equal bleed: threshold 0.2 at 60 % rejects", scoringModel(0.0f, 5.0f, true), 0.6, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NqSettings s;
        s.detectBleedRejection = c.rejection;
        Engine e(s);
        e.give(modelWith(c.model));
        std::vector<float> x(12000, 0.0f);
        plant(x, 4000, 0.0, 3.0);
        e.run(x);
        const auto h = e.hits();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ((h[0].flags & kHitRejectedByScore) != 0, c.rejected);
        EXPECT_EQ((h[0].flags & kHitAccepted) != 0, !c.rejected);
        const double threshold = PalvoroNQ::scoreThreshold(c.model, c.rejection);
        if (c.rejection > 0.0)
        {
            EXPECT_EQ(h[0].score < threshold, c.rejected) << h[0].score << " vs " << threshold;
        }
    }
}

TEST(HitAnalysisWithModel, ModelThatCannotScoreLetsHitsPass)
{
    // Not valid: features are not even computed, nothing is scored.
    LearnedModel m = scoringModel(40.0f, 3.0f);
    m.valid = false;
    Engine e;
    e.give(modelWith(m));
    std::vector<float> x(12000, 0.0f);
    plant(x, 4000, 0.0, 3.0);
    e.run(x);
    ASSERT_EQ(e.hits().size(), 1u);
    EXPECT_EQ(e.hits()[0].flags & (kHitAccepted | kHitRejectedByScore), kHitAccepted);
    EXPECT_EQ(e.hits()[0].score, 0.0f);
}

TEST(HitAnalysisWithModel, LearnedCouplingLiftsTheVeto)
{
    // The sidechain is 3 dB under the hit: vetoed with margin 6, unless the learned coupling
    // says bleed on the sidechain sits 10 dB lower than the drum (-10 + 3 = 13 >= 6).
    for (const bool coupling : {false, true})
    {
        SCOPED_TRACE(coupling);
        NqSettings s;
        s.sidechainMode = 2;
        Engine e(s);
        LearnedModel m;
        m.hasCoupling = coupling;
        m.coupling = -10.0f;
        e.give(modelWith(m));
        std::vector<float> x(12000, 0.0f), sc(12000, 0.0f);
        plant(x, 4000, 0.0, 3.0);
        plant(sc, 4000, 0.0, 3.0 * std::pow(10.0, -3.0 / 20.0));
        e.run(x, sc);
        const auto h = e.hits();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ((h[0].flags & kHitVetoed) != 0, !coupling);
    }
}

TEST(HitAnalysisWithModel, VoicesStartAtTheOnsetPlusTheLookaheadAndInTime)
{
    Engine e;
    e.give(modelWith(templateModel()));
    std::vector<float> x(4608, 0.0f); // ends while the short noise voice still sounds
    plant(x, 4000, 0.375, 3.0);
    e.run(x);
    const auto h = e.hits();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].flags & kHitLate);
    const double onset = static_cast<double>(h[0].onset) + h[0].onsetFraction;
    int started = 0;
    for (int32_t layer = 0; layer < 2; ++layer) // A tone and B noise by default
        for (int32_t v = 0; v < kNqVoicesPerLayer; ++v)
        {
            const NqVoice& voice = e.engine.voices().voice(layer, v);
            if (!voice.active)
                continue;
            ++started;
            EXPECT_NEAR(voice.params.start, onset + e.engine.lookahead(), 1e-4);
        }
    EXPECT_EQ(started, 2);
}

TEST(HitAnalysisWithModel, PhaseAlignOffStartsVoicesAtTheDetection)
{
    NqSettings s;
    s.phaseAlign = false;
    Engine e(s);
    e.give(modelWith(templateModel()));
    std::vector<float> x(6000, 0.0f);
    plant(x, 4000, 0.375, 3.0);
    e.run(x);
    ASSERT_EQ(e.hits().size(), 1u);
    const NqVoice& voice = e.engine.voices().voice(0, 0);
    ASSERT_TRUE(voice.active);
    EXPECT_EQ(voice.params.start, std::floor(voice.params.start)); // an integer position
    EXPECT_NEAR(voice.params.start, 4000.0 + e.engine.lookahead(), 2.0);
}

TEST(HitAnalysisWithModel, ModelHandedOverWhileTheRingIsFullIsKept)
{
    Engine e;
    NqModelMailbox& box = e.engine.modelBox();
    // Fill the retire ring without ever freeing it (the producer's push would free it).
    for (uint64_t g = 1; g <= NqModelMailbox::kRingSize + 1; ++g)
    {
        box.pending.store(modelWith(LearnedModel{}, g).release());
        e.run(std::vector<float>(64, 0.0f));
    }
    ASSERT_EQ(e.engine.currentModel()->generation, NqModelMailbox::kRingSize + 1);
    box.pending.store(modelWith(LearnedModel{}, 99).release());
    e.run(std::vector<float>(64, 0.0f));
    // The ring is full: the current model stays and the new one waits, neither lost nor freed.
    EXPECT_EQ(e.engine.currentModel()->generation, NqModelMailbox::kRingSize + 1);
    EXPECT_NE(box.pending.load(), nullptr);
    PalvoroNQ::freeRetiredModels(box);
    e.run(std::vector<float>(64, 0.0f));
    EXPECT_EQ(e.engine.currentModel()->generation, 99u);
}

} // namespace
