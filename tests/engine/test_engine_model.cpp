// Hit analysis with a learned model: template alignment and its correlation switch, the model
// score and its gating, the learned veto coupling; and, with or without a model, where an
// accepted hit's voices start, the threshold rules while Learn runs, and the recent-hit list.
#include "engine/NqEngine.h"
#include "engine/WindowedSinc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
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

// ---- The correlation switch ------------------------------------------------------------------

// Removes from v its components along an orthonormal basis; a second pass keeps the residue
// at rounding level where it matters.
void removeComponents(std::vector<double>& v, const std::vector<std::vector<double>>& basis,
                      int passes = 1)
{
    const size_t size = v.size();
    double* x = v.data();
    for (int pass = 0; pass < passes; ++pass)
        for (const std::vector<double>& b : basis)
        {
            const double* q = b.data();
            double d = 0.0;
            for (size_t j = 0; j < size; ++j)
                d += x[j] * q[j];
            for (size_t j = 0; j < size; ++j)
                x[j] -= d * q[j];
        }
}

double norm(const std::vector<double>& v)
{
    double e = 0.0;
    for (double x : v)
        e += x * x;
    return std::sqrt(e);
}

// A hit whose best correlation with the template after the whole search is known: the ring
// holds alpha times the template's unshifted copy at P plus beta times a unit component that
// lies inside every window the search looks at and is orthogonal to every copy it compares
// there (each integer position of the coarse search, the eighth-sample copies around P). By
// Cauchy-Schwarz nothing then correlates better than the planted position, where the
// correlation is alpha / sqrt(alpha^2 + beta^2).
struct KnownCorrelation
{
    static constexpr int32_t n = 1200; // 25 ms of noise-like template
    static constexpr int64_t P = 6000;
    // The orthogonal part, relative to P: it starts behind what the waveform refinement reads
    // (5 ms from the quiet stretch before P), so the refined onset is the same in every case.
    static constexpr int32_t from = 262, to = 998;
    static constexpr int32_t reach = 128; // coarse positions P - reach .. P + reach (ample)
    static constexpr double alpha = 3.0;

    LearnedModel learned;
    std::vector<double> t0;         // the prepared unshifted copy
    std::vector<double> orthogonal; // over from..to, unit energy

    KnownCorrelation()
    {
        // White noise without offset and slope (so the input needs no drift to carry it past
        // the input's high-pass), unit energy.
        std::vector<double> v(n);
        for (int32_t j = 0; j < n; ++j)
            v[static_cast<size_t>(j)] = unitSigned(splitMix64(0x5eed + static_cast<uint64_t>(j)));
        std::vector<std::vector<double>> trend;
        std::vector<double> one(n, 1.0), ramp(n);
        for (int32_t j = 0; j < n; ++j)
            ramp[static_cast<size_t>(j)] = j;
        for (std::vector<double>* b : {&one, &ramp})
        {
            removeComponents(*b, trend);
            const double e = norm(*b);
            for (double& x : *b)
                x /= e;
            trend.push_back(*b);
        }
        removeComponents(v, trend);
        learned.templateRate = kFs;
        const double energy = norm(v);
        for (double x : v)
            learned.templateValues.push_back(static_cast<float>(x / energy));

        const auto model = modelWith(learned);
        const auto& copies = model->preparedTemplate.shifted;
        t0.assign(copies[0].begin(), copies[0].end());

        // Everything the component must be orthogonal to, restricted to its support.
        const size_t width = static_cast<size_t>(to - from);
        std::vector<std::vector<double>> basis;
        auto constrain = [&](const std::vector<float>& copy, int64_t offset)
        {
            std::vector<double> c(width, 0.0);
            for (size_t i = 0; i < width; ++i)
            {
                const int64_t j = from + static_cast<int64_t>(i) - offset;
                if (j >= 0 && j < n)
                    c[i] = copy[static_cast<size_t>(j)];
            }
            removeComponents(c, basis);
            const double e = norm(c);
            if (e > 1e-9)
            {
                for (double& x : c)
                    x /= e;
                basis.push_back(std::move(c));
            }
        };
        for (int64_t k = -reach; k <= reach; ++k)
            constrain(copies[0], k);
        for (size_t m = 1; m < 8; ++m)
            for (const int64_t q : {-1, 0})
                constrain(copies[m], q);
        for (const int64_t j0 : {0, 1})
        {
            std::vector<float> trendPart(static_cast<size_t>(n));
            for (int32_t j = 0; j < n; ++j)
                trendPart[static_cast<size_t>(j)] = j0 == 0 ? 1.0f : static_cast<float>(j);
            constrain(trendPart, 0);
        }
        orthogonal.resize(width);
        for (size_t i = 0; i < width; ++i)
            orthogonal[i] = unitSigned(splitMix64(0xface + i));
        removeComponents(orthogonal, basis, 2);
        const double e = norm(orthogonal);
        for (double& x : orthogonal)
            x /= e;
    }

    // The input (both channels) whose high-passed mono sum, the ring the alignment reads, is
    // the designed signal for correlation rho.
    std::vector<float> input(double rho) const
    {
        const double beta = alpha * std::sqrt(1.0 / (rho * rho) - 1.0);
        std::vector<double> d(static_cast<size_t>(P + 4 * n), 0.0);
        for (int32_t j = 0; j < n; ++j)
            d[static_cast<size_t>(P + j)] = alpha * t0[static_cast<size_t>(j)];
        for (int32_t i = 0; i < to - from; ++i)
            d[static_cast<size_t>(P + from + i)] += beta * orthogonal[static_cast<size_t>(i)];
        PalvoroNQ::Biquad hp =
            PalvoroNQ::designBiquad(PalvoroNQ::kBiquadHighPass, kFs, 20.0, 0.70710678);
        std::vector<float> x(d.size());
        for (size_t i = 0; i < d.size(); ++i)
        {
            x[i] = static_cast<float>((d[i] - hp.s1) / hp.b0);
            PalvoroNQ::processBiquad(hp, x[i]);
        }
        return x;
    }
};

TEST(HitAnalysisWithModel, CorrelationSwitchesToTheAlignedOnsetAtThreeTenths)
{
    const KnownCorrelation known;
    struct Case
    {
        double rho;
        bool aligned;
    } const cases[] = {{0.29, false}, {0.2999, false}, {0.3001, true}, {0.31, true}};
    double refined = 0.0; // the waveform's onset, the same for every case
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.rho);
        NqSettings s;
        s.lookaheadMs = 50.0; // room to wait for the whole window behind a 25 ms template
        Engine e(s);
        e.give(modelWith(known.learned));
        e.run(known.input(c.rho));
        const auto h = e.hits();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_TRUE(h[0].flags & kHitAccepted);
        EXPECT_NEAR(h[0].correlation, c.rho, 1e-5);
        EXPECT_EQ((h[0].flags & kHitAligned) != 0, c.aligned);
        const double onset = static_cast<double>(h[0].onset) + h[0].onsetFraction;
        if (!c.aligned)
        {
            EXPECT_EQ(h[0].shift, 0.0f);
            if (refined == 0.0)
                refined = onset;
            EXPECT_NEAR(onset, refined, 1e-6);
        }
        else
        {
            // Aligned at P within the parabola's half of an eighth; the shift is the distance
            // from the waveform's onset.
            EXPECT_NEAR(onset, static_cast<double>(KnownCorrelation::P), 1.0 / 16.0 + 1e-6);
            EXPECT_NEAR(onset - h[0].shift, refined, 1e-4);
            EXPECT_GT(std::fabs(h[0].shift), 0.1f);
        }
    }
}

// ---- Where the voices start ------------------------------------------------------------------

void addBurst(std::vector<float>& x, int64_t pos, double db, double tauSeconds = 0.03)
{
    const double amp = std::pow(10.0, db / 20.0);
    for (int64_t j = 0; pos + j < static_cast<int64_t>(x.size()); ++j)
        x[static_cast<size_t>(pos + j)] += static_cast<float>(
            amp * std::exp(-static_cast<double>(j) / (tauSeconds * kFs)) *
            std::cos(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(j) / kFs));
}

// The starts of every active voice of the default layers (A tone, B noise).
std::vector<double> voiceStarts(const NqEngine& engine)
{
    std::vector<double> starts;
    for (int32_t layer = 0; layer < kNqLayerCount; ++layer)
        for (int32_t v = 0; v < kNqVoicesPerLayer; ++v)
            if (engine.voices().voice(layer, v).active)
                starts.push_back(engine.voices().voice(layer, v).params.start);
    return starts;
}

TEST(HitAnalysis, AcceptedHitStartsItsVoicesExactlyAtOnsetPlusLookahead)
{
    Engine e;
    std::vector<float> x(4608, 0.0f); // ends while the short noise voice still sounds
    addBurst(x, 4000, -12.0);
    e.run(x);
    const auto h = e.hits();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].flags, kHitAccepted); // and not late
    // The refined onset is an integer plus a single-precision fraction, so the record holds it
    // exactly, and the voices must start on it exactly.
    ASSERT_GT(h[0].onsetFraction, 0.0f);
    const double onset = static_cast<double>(h[0].onset) + h[0].onsetFraction;
    const auto starts = voiceStarts(e.engine);
    ASSERT_EQ(starts.size(), 2u);
    for (const double start : starts)
        EXPECT_EQ(start, onset + e.engine.lookahead());
    // The velocity is the mapping's value, not rounded to a MIDI step.
    const double velocity = mapVelocity(VelocityMapping{}, h[0].levelDb).velocity;
    EXPECT_NEAR(h[0].velocity, velocity, 1e-3);
    EXPECT_GT(std::fabs(h[0].velocity - std::round(h[0].velocity)), 0.01f);
}

TEST(HitAnalysisWithModel, ScoringNeedsTheFeatureWindowToFitTheLookahead)
{
    // Lookahead 10 ms at 48 kHz: a window fits up to 480 - 72 = 408 samples. The analysis then
    // waits for the whole window, as late as hitPos + 408, and the voices still start in time.
    struct Case
    {
        const char* name;
        int32_t window;
        float targetMean, targetSd;
        bool scored, rejected;
    } const cases[] = {
        {"408 fits: a far target rejects", 408, 40.0f, 3.0f, true, true},
        {"409 does not fit: nothing scores", 409, 40.0f, 3.0f, false, false},
        {"408 fits: a close target plays in time", 408, 0.0f, 100.0f, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Engine e;
        LearnedModel m = scoringModel(c.targetMean, c.targetSd);
        m.fingerprintWindow = c.window;
        e.give(modelWith(m));
        std::vector<float> x(4608, 0.0f);
        plant(x, 4000, 0.0, 3.0);
        e.run(x);
        const auto h = e.hits();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].score != 0.0f, c.scored);
        EXPECT_EQ((h[0].flags & kHitRejectedByScore) != 0, c.rejected);
        EXPECT_FALSE(h[0].flags & kHitLate);
        const auto starts = voiceStarts(e.engine);
        if (c.rejected)
        {
            EXPECT_TRUE(starts.empty());
            continue;
        }
        ASSERT_EQ(starts.size(), 2u);
        const double onset = static_cast<double>(h[0].onset) + h[0].onsetFraction;
        for (const double start : starts)
            EXPECT_NEAR(start, onset + e.engine.lookahead(), 1e-6);
    }
}

TEST(HitAnalysisWithModel, ShortFeatureWindowScoresTheSameWhateverCameLongBefore)
{
    // A model window of 8 samples at a lookahead of 2.5 ms: the analysis runs right at the
    // onset. The fingerprint reads 16 samples, which must all lie before now; the ring slots
    // after now still hold the signal of one ring length earlier, here silence or loud noise.
    NqSettings s;
    s.lookaheadMs = 2.5;
    float scores[2] = {};
    double onsets[2] = {};
    for (int history = 0; history < 2; ++history)
    {
        Engine e(s);
        LearnedModel m = scoringModel(0.0f, 10.0f);
        m.fingerprintWindow = 8;
        e.give(modelWith(m));
        const auto ring = static_cast<int64_t>(e.engine.filteredMainRing().size());
        std::vector<float> x(static_cast<size_t>(ring + 6000), 0.0f);
        if (history == 1)
        {
            uint32_t r = 12345;
            for (size_t i = 0; i < 9600; ++i)
            {
                r = r * 1664525u + 1013904223u;
                x[i] = 0.5f * (static_cast<float>(r >> 8) / 8388608.0f - 1.0f);
            }
        }
        plant(x, ring + 4000, 0.0, 3.0);
        e.run(x);
        const auto h = e.hits();
        ASSERT_FALSE(h.empty());
        ASSERT_NE(h.back().score, 0.0f);
        scores[history] = h.back().score;
        onsets[history] = static_cast<double>(h.back().onset) + h.back().onsetFraction;
    }
    EXPECT_EQ(onsets[0], onsets[1]);
    EXPECT_NEAR(scores[0], scores[1], 1e-4);
}

// ---- Learn's threshold -----------------------------------------------------------------------

TEST(HitAnalysisDuringLearn, QuieterHitsAreDetectedAndRecordedButNotPlayed)
{
    // Detect Threshold -30 dB: Learn detects from -54 dB on; a hit whose peak stays below
    // -30 dB is recorded with the below-threshold flag, gets no velocity and plays nothing.
    struct Case
    {
        double db;
        bool learn;
        bool recorded;
        int32_t flags;
    } const cases[] = {
        {-40.0, false, false, 0},
        {-40.0, true, true, kHitBelowThreshold},
        {-50.0, true, true, kHitBelowThreshold},
        {-58.0, true, false, 0},
        {-20.0, true, true, kHitAccepted},
    };
    // Learn switches on only with a sink and capture blocks; these cases look at the records.
    struct Sink : NqLearnSink
    {
        bool pushCapture(const NqLearnCapture&) noexcept override { return true; }
    } sink;
    std::vector<NqLearnCapture> blocks(kNqLearnBlockCount);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.db << " dB" << (c.learn ? ", learning" : ""));
        Engine e;
        if (c.learn)
        {
            e.engine.setLearnTargets(&sink, blocks.data());
            e.engine.setLearnRequested(true);
        }
        std::vector<float> x(4608, 0.0f);
        addBurst(x, 4000, c.db);
        e.run(x);
        EXPECT_EQ(e.engine.learnActive(), c.learn);
        const auto h = e.hits();
        ASSERT_EQ(h.size(), c.recorded ? 1u : 0u);
        if (!c.recorded)
            continue;
        EXPECT_EQ(h[0].flags, c.flags);
        const bool played = c.flags == kHitAccepted;
        EXPECT_EQ(h[0].velocity > 0.0f, played);
        EXPECT_EQ(voiceStarts(e.engine).empty(), !played);
        EXPECT_EQ(e.engine.totalHits(), played ? 1 : 0);
    }
}

// ---- The recent-hit list ---------------------------------------------------------------------

TEST(HitAnalysis, RecentHitListKeepsSixtyFourWhileTheCountersGoOn)
{
    struct Case
    {
        bool editorOpen;
        double lookaheadMs;
        int32_t kept;
        int64_t late; // without lookahead the noise layer, which leads by 64 samples, is late
    } const cases[] = {{true, 10.0, kNqRecentHitCapacity, 0},
                       {false, 10.0, 0, 0},
                       {true, 0.0, kNqRecentHitCapacity, 70}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.editorOpen << ", " << c.lookaheadMs << " ms");
        NqSettings s;
        s.lookaheadMs = c.lookaheadMs;
        Engine e(s);
        e.engine.setEditorOpen(c.editorOpen);
        std::vector<float> x(70 * 2400 + 2400, 0.0f);
        for (int64_t i = 0; i < 70; ++i)
            addBurst(x, 1000 + i * 2400, -6.0, 0.002);
        e.run(x);
        EXPECT_EQ(e.engine.totalHits(), 70);
        EXPECT_EQ(e.engine.totalLateHits(), c.late);
        ASSERT_EQ(e.engine.recentHitCount(), c.kept);
        if (c.kept > 0) // the first 64, in order
        {
            EXPECT_NEAR(static_cast<double>(e.engine.recentHit(63).onset), 1000.0 + 63 * 2400, 2.0);
        }
    }
}

TEST(HitAnalysisWithModel, FullScaleGarbageInputGivesNoWildOnset)
{
    // The largest float samples, flipping sign, overflow the high-passed ring to infinity; the
    // onset measured on it is not a number and must not become an integer index (the hit
    // falls back to its detection position; the sanitizer build sees the overflow otherwise).
    Engine e;
    e.give(modelWith(templateModel()));
    std::vector<float> x(8000, 0.0f);
    for (size_t i = 4000; i < 4300; ++i)
        x[i] = i < 4100 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    e.run(x);
    const auto h = e.hits();
    ASSERT_GE(h.size(), 1u);
    EXPECT_NEAR(static_cast<double>(h[0].onset), 4000.0, 1.0);
    EXPECT_TRUE(std::isfinite(h[0].onsetFraction));
    EXPECT_TRUE(std::isfinite(h[0].shift));
    EXPECT_EQ(h[0].correlation, 0.0f); // no usable alignment on such a ring
}

} // namespace
