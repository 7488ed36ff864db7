#include "engine/NqRuntimeModel.h"
#include "plugin/NqModelStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace PalvoroNQ;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// A 5 ms pulse at `rate`, unit energy, its peak `centre` samples in.
std::vector<float> pulseTemplate(double rate, double centre)
{
    const auto n = static_cast<std::size_t>(std::lround(rate * 0.005));
    std::vector<float> t(n);
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double d = (static_cast<double>(i) - centre) / (rate * 0.0002);
        t[i] = static_cast<float>(std::exp(-d * d) * std::cos(d * 2.0));
        e += static_cast<double>(t[i]) * t[i];
    }
    for (float& v : t)
        v = static_cast<float>(v / std::sqrt(e));
    return t;
}

LearnedModel scoringModel(bool withTemplate)
{
    LearnedModel m;
    m.sampleRate = 48000.0;
    m.fingerprintWindow = 360;
    m.valid = true;
    m.target.count = 12;
    for (std::size_t i = 0; i < kHitFeatureCount; ++i)
    {
        m.target.mean[i] = static_cast<float>(i) - 8.0f;
        m.target.sd[i] = 4.0f;
    }
    if (withTemplate)
    {
        m.templateRate = 48000.0;
        m.templateValues = pulseTemplate(48000.0, 60.0);
    }
    return m;
}

double energy(const std::vector<float>& v)
{
    double e = 0.0;
    for (float x : v)
        e += static_cast<double>(x) * x;
    return e;
}

// Energy-weighted centre of a copy, in samples.
double centroid(const std::vector<float>& v)
{
    double s = 0.0, e = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i)
    {
        s += static_cast<double>(i) * v[i] * v[i];
        e += static_cast<double>(v[i]) * v[i];
    }
    return s / e;
}

struct Processor
{
    NqModelStore store;
    std::mutex stateMutex;
    NqModelMailbox engineBox;
    NqRuntimeModel* engineModel = nullptr;

    std::uint64_t rebuild(const Bytes& fprt, const Bytes& tmpl, double rate)
    {
        return rebuildRuntimeModel(store, stateMutex, fprt, tmpl, rate, engineBox);
    }
    // What the engine takes at its next chunk.
    const NqRuntimeModel* take()
    {
        engineBox.takeInto(engineModel);
        return engineModel;
    }
    ~Processor()
    {
        drainModelMailbox(engineBox);
        delete engineModel;
    }
};

} // namespace

TEST(RuntimeModel, RebuildFromBlobPairs)
{
    const LearnedModel full = scoringModel(true);
    const Bytes fprt = writeFingerprint(full);
    const Bytes tmpl = writeTemplate(full);
    Bytes badFprt = fprt;
    badFprt[0] = 9; // version 9

    struct Case
    {
        const char* name;
        Bytes fprt, tmpl;
        bool shared, valid, keepF, keepT;
        std::int32_t templateLength;
    };
    const Case cases[] = {
        {"two empty blobs", {}, {}, false, false, false, false, 0},
        {"both parse", fprt, tmpl, true, true, true, true, 240},
        {"valid fingerprint, no template", fprt, {}, true, true, true, false, 0},
        {"bad fingerprint, good template", badFprt, tmpl, true, false, false, true, 240},
        {"both damaged", badFprt, Bytes(5, 1), false, false, false, false, 0},
    };
    Processor p;
    std::uint64_t counter = 0;
    for (const Case& c : cases)
    {
        const std::uint64_t g = p.rebuild(c.fprt, c.tmpl, 48000.0);
        EXPECT_EQ(g, ++counter) << c.name; // grows on every rebuild, even a failed one
        EXPECT_EQ(p.store.modelCounter, counter) << c.name;
        EXPECT_EQ(p.store.fprtBytes, c.keepF ? c.fprt : Bytes{}) << c.name;
        EXPECT_EQ(p.store.tmplBytes, c.keepT ? c.tmpl : Bytes{}) << c.name;
        ASSERT_EQ(p.store.runtimeModel != nullptr, c.shared) << c.name;

        const NqRuntimeModel* e = p.take();
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->generation, c.shared ? g : 0u) << c.name;
        EXPECT_EQ(e->model.valid, c.valid) << c.name;
        EXPECT_EQ(e->preparedTemplate.length, c.templateLength) << c.name;
        if (c.templateLength == 0)
        {
            EXPECT_EQ(e->templateOnset, 0.0) << c.name;
        }
        if (c.shared)
        {
            const NqRuntimeModel& s = *p.store.runtimeModel;
            EXPECT_EQ(s.generation, g) << c.name;
            EXPECT_EQ(s.model, e->model) << c.name;
            EXPECT_EQ(s.preparedTemplate.shifted, e->preparedTemplate.shifted) << c.name;
            EXPECT_NE(&s, e) << c.name; // the engine has its own instance
        }
    }

    // A new rate rebuilds from the kept bytes: the template is prepared at the new rate.
    p.rebuild(fprt, tmpl, 48000.0);
    const std::uint64_t g =
        rebuildRuntimeModelFromStore(p.store, p.stateMutex, 96000.0, p.engineBox);
    EXPECT_EQ(g, counter + 2);
    EXPECT_EQ(p.store.fprtBytes, fprt);
    const NqRuntimeModel* e = p.take();
    EXPECT_EQ(e->preparedTemplate.length, 480);
    EXPECT_EQ(e->preparedTemplate.rate, 96000.0);
    EXPECT_EQ(e->windowAtRate, 720);
}

TEST(RuntimeModel, ModelsPushedBeforeTheEngineTakesThemAreFreed)
{
    // Run under ASan: the first model must be freed by the second push.
    Processor p;
    const Bytes fprt = writeFingerprint(scoringModel(false));
    p.rebuild(fprt, {}, 48000.0);
    p.rebuild(fprt, {}, 48000.0);
    EXPECT_EQ(p.take()->generation, 2u);
    p.rebuild({}, {}, 48000.0);
    EXPECT_EQ(p.take()->generation, 0u); // the empty model replaces the current one
}

TEST(RuntimeModel, TemplatePreparation)
{
    // Resampled to 96 kHz: twice the values, each copy of unit energy, copy k delayed by k/8.
    LearnedModel m = scoringModel(true);
    auto r = runtimeModelForRate(m, 96000.0, 5);
    const PreparedTemplate& pt = r->preparedTemplate;
    ASSERT_EQ(pt.length, 480);
    EXPECT_EQ(r->generation, 5u);
    const double c0 = centroid(pt.shifted[0]);
    EXPECT_NEAR(c0, 120.0, 0.5);
    for (std::size_t k = 0; k < 8; ++k)
    {
        ASSERT_EQ(pt.shifted[k].size(), 480u);
        EXPECT_NEAR(energy(pt.shifted[k]), 1.0, 1e-5) << k;
        EXPECT_NEAR(centroid(pt.shifted[k]) - c0, static_cast<double>(k) / 8.0, 0.01) << k;
    }
    // The onset of the pulse lies before its peak.
    EXPECT_GT(r->templateOnset, 60.0);
    EXPECT_LT(r->templateOnset, 120.0);

    // Within 1e-6 Hz the template is copied as it is.
    auto same = runtimeModelForRate(m, 48000.0000005, 1);
    ASSERT_EQ(same->preparedTemplate.length, 240);
    for (std::size_t i = 0; i < 240; ++i)
        ASSERT_NEAR(same->preparedTemplate.shifted[0][i], m.templateValues[i], 1e-6f);

    // An all-zero template gives all-zero copies.
    m.templateValues.assign(240, 0.0f);
    auto zero = runtimeModelForRate(m, 48000.0, 1);
    for (const std::vector<float>& c : zero->preparedTemplate.shifted)
        EXPECT_EQ(c, std::vector<float>(240, 0.0f));
    EXPECT_EQ(zero->templateOnset, 0.0);
}

TEST(RuntimeModel, TemplateAndWindowBounds)
{
    struct Case
    {
        const char* name;
        double modelRate;
        std::int32_t window;
        double templateRate;
        std::size_t templateValues;
        double rate;
        std::int32_t windowAtRate, length;
    };
    const Case cases[] = {
        {"1,920 at 48 kHz is 3,840 at 96 kHz", 48000, 1920, 48000, 240, 96000, 3840, 480},
        {"model rate 0: no window", 0, 1920, 48000, 240, 48000, 0, 240},
        {"negative window: none", 48000, -1, 48000, 240, 48000, 0, 240},
        {"huge window saturates", 1000, 2000000000, 48000, 240, 1000000, 2147483647, 5000},
        {"65,536 values at the same rate", 48000, 0, 48000, 65536, 48000, 0, 65536},
        {"more than 65,536 after resampling: no template", 48000, 0, 48000, 40000, 96000, 0, 0},
        {"more than 65,536 before: no template", 48000, 0, 48000, 65537, 48000, 0, 0},
        {"unusable engine rate: no template", 48000, 0, 48000, 240, std::nan(""), 0, 0},
    };
    for (const Case& c : cases)
    {
        LearnedModel m;
        m.sampleRate = c.modelRate;
        m.fingerprintWindow = c.window;
        m.templateRate = c.templateRate;
        m.templateValues.assign(c.templateValues, 0.01f);
        auto r = runtimeModelForRate(m, c.rate, 1);
        EXPECT_EQ(r->windowAtRate, c.windowAtRate) << c.name;
        EXPECT_EQ(r->preparedTemplate.length, c.length) << c.name;
        if (c.length == 0)
        {
            EXPECT_TRUE(r->preparedTemplate.shifted[0].empty()) << c.name;
        }
    }
}

TEST(RuntimeModel, FingerprintScores)
{
    LearnedModel m = scoringModel(false);
    HitFeatures atMeans = m.target.mean;
    EXPECT_EQ(fingerprintScore(LearnedModel{}, atMeans), 0.0);
    EXPECT_EQ(fingerprintScore(m, atMeans), 0.0);

    struct Case
    {
        const char* name;
        float bandSd;
        float offset; // added to every band feature
        double expected;
    };
    const Case single[] = {
        {"one deviation everywhere", 4.0f, 4.0f, -1.0},
        {"two deviations below", 4.0f, -8.0f, -2.0},
        {"deviations under 3 dB count as 3", 1.0f, 3.0f, -1.0},
    };
    for (const Case& c : single)
    {
        LearnedModel x = m;
        HitFeatures f = atMeans;
        for (std::size_t b = 0; b < 16; ++b)
        {
            x.target.sd[b] = c.bandSd;
            f[b] += c.offset;
        }
        f[16] += 50.0f; // level and rise time never count
        f[17] -= 20.0f;
        EXPECT_NEAR(fingerprintScore(x, f), c.expected, 1e-6) << c.name;
    }

    // With a bleed component: the mean log-likelihood ratio per band.
    LearnedModel b = m;
    b.hasBleed = true;
    b.bleed = b.target;
    EXPECT_NEAR(fingerprintScore(b, atMeans), 0.0, 1e-12);
    for (std::size_t i = 0; i < 16; ++i)
    {
        b.target.sd[i] = 3.0f;
        b.bleed.sd[i] = 3.0f;
        b.bleed.mean[i] = b.target.mean[i] + 6.0f;
    }
    EXPECT_NEAR(fingerprintScore(b, atMeans), 2.0, 1e-6); // z 0 against z 2
    HitFeatures bleedLike = b.bleed.mean;
    EXPECT_NEAR(fingerprintScore(b, bleedLike), -2.0, 1e-6);
    b.bleed.sd.fill(6.0f); // a wider bleed costs ln(6/3) per band
    EXPECT_NEAR(fingerprintScore(b, atMeans), std::log(2.0) + 0.5, 1e-6);
}

TEST(RuntimeModel, AHitNotHeardInSomeBandsIsJudgedByTheBandsItWasHeardIn)
{
    // Learned from a recorded snare with its hi-hat as bleed (rounded): a softer stroke struck
    // while the last backbeat still rings is not heard in its lows (they read at the floor), so
    // its other bands, measured against their mean, stand some 8 dB above the snare's. Judged by
    // the bands it was heard in it is the snare; the hi-hat, heard only in its highs, stays bleed.
    LearnedModel m;
    m.valid = true;
    m.hasBleed = true;
    const HitFeatures drumMean = {-3.6f, -1.5f, -0.1f, 2.0f, 4.7f, 13.8f, 15.9f, 8.9f,
                                  1.8f,  3.9f,  -8.0f, -2.8f, -1.5f, -0.9f, -9.8f, -22.8f};
    const HitFeatures drumSd = {5.4f, 6.2f, 6.8f, 7.7f, 8.7f, 3.0f, 3.4f, 3.4f,
                                3.5f, 3.5f, 3.3f, 3.8f, 5.4f, 5.1f, 3.3f, 3.4f};
    const HitFeatures bleedMean = {-6.7f, -5.3f, -4.4f, -1.1f, -1.2f, 0.3f, -8.1f, -6.7f,
                                   -3.8f, -0.8f, 11.5f, 10.9f, 12.6f, 14.7f, 2.4f, -14.5f};
    const HitFeatures bleedSd = {9.3f,  10.4f, 11.1f, 13.4f, 14.5f, 14.6f, 11.1f, 9.0f,
                                 16.4f, 18.8f, 8.1f,  7.7f,  12.2f, 9.9f,  3.6f,  3.6f};
    m.target.mean = drumMean;
    m.target.sd = drumSd;
    m.bleed.mean = bleedMean;
    m.bleed.sd = bleedSd;
    const HitFeatures stroke = {-15.9f, -15.9f, -15.9f, -15.9f, -15.9f, 19.3f, 24.1f, 17.3f,
                                10.3f,  12.4f,  -2.4f,  3.1f,   5.6f,   5.8f,  -1.8f, -14.5f};
    const HitFeatures hat = {-14.5f, -14.5f, -14.5f, -14.5f, -14.5f, -14.5f, -14.5f, -14.5f,
                             12.1f,  17.2f,  20.8f,  19.9f,  25.3f,  25.5f,  7.8f,   -13.1f};
    EXPECT_GT(fingerprintScore(m, stroke), 0.0);
    EXPECT_LT(fingerprintScore(m, hat), -2.0);
}

TEST(RuntimeModel, AOneDrumModelJudgesAStrokeInItsRingingByTheBandsItWasHeardIn)
{
    // Learned from a recorded kick alone (rounded). A stroke 15 dB softer, 160 ms into a full
    // stroke's ringing, is not heard in the kick's lows (they read at the floor), and its other
    // bands stand some 14 dB above the kick's: there it has the kick's sound and is the kick. A
    // snare struck in a kick's ringing loses the same lows, but its bands left are not the
    // kick's; a hi-hat is heard in few of the kick's bands. Both stay away from the kick.
    LearnedModel m;
    m.valid = true;
    m.target.mean = {13.5f, 15.7f, 17.2f,  19.8f,  19.8f,  17.9f,  10.2f,  -0.7f,
                     -4.0f, -1.8f, -16.3f, -18.3f, -18.3f, -18.3f, -18.3f, -18.3f};
    m.target.sd = {7.7f, 8.4f, 8.8f, 6.2f, 6.3f, 3.3f, 3.7f, 3.5f,
                   3.8f, 3.8f, 3.7f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f};
    struct Case
    {
        const char* name;
        HitFeatures features;
        bool drum;
    };
    const Case cases[] = {
        {"kick in its ringing",
         {-9.1f, -9.1f, -9.1f, -9.1f, -9.1f, 30.9f, 24.9f, 13.2f, 10.8f, 13.2f, -1.5f, -9.1f,
          -9.1f, -9.1f, -9.1f, -9.1f},
         true},
        {"snare in a kick's ringing",
         {-13.9f, -13.9f, -13.9f, -13.9f, -13.9f, 16.2f, 19.1f, 26.1f, 20.7f, 7.6f, 7.7f, 11.2f,
          -7.5f, -3.7f, -13.9f, -13.9f},
         false},
        {"hi-hat",
         {-14.5f, -14.5f, -14.5f, -14.5f, -14.5f, -14.5f, -14.5f, -14.5f, 12.1f, 17.2f, 20.8f,
          19.9f, 25.3f, 25.5f, 7.8f, -13.1f},
         false},
    };
    const double threshold = scoreThreshold(m, 0.5);
    for (const Case& c : cases)
        EXPECT_EQ(fingerprintScore(m, c.features) >= threshold, c.drum) << c.name;
}

TEST(RuntimeModel, ScoreThresholds)
{
    LearnedModel single;
    LearnedModel bleed;
    bleed.hasBleed = true;
    struct Case
    {
        double r, withBleed, without;
    };
    const Case cases[] = {{0.5, 0.0, -3.0},          {0.0, -1.0, -5.0},  {1.0, 1.0, -1.0},
                          {1.7, 1.0, -1.0},          {-0.5, -1.0, -5.0}, {0.25, -0.5, -4.0},
                          {std::nan(""), -1.0, -5.0}};
    for (const Case& c : cases)
    {
        EXPECT_DOUBLE_EQ(scoreThreshold(bleed, c.r), c.withBleed) << c.r;
        EXPECT_DOUBLE_EQ(scoreThreshold(single, c.r), c.without) << c.r;
    }
}

TEST(RuntimeModel, EngineChecks)
{
    struct Length
    {
        double fs;
        std::int64_t lookahead;
        std::int32_t expected;
    };
    const Length lengths[] = {{48000, 480, 360},      {48000, 0, 0},     {48000, 100, 0},
                              {48000, 4800, 1920},    {96000, 960, 720}, {44100, 441, 331},
                              {std::nan(""), 480, 0}, {0, 480, 0}};
    for (const Length& c : lengths)
        EXPECT_EQ(defaultFingerprintLength(c.fs, c.lookahead), c.expected)
            << c.fs << " " << c.lookahead;

    NqRuntimeModel valid;
    valid.model.valid = true;
    NqRuntimeModel invalid;
    auto withWindow = [](std::int32_t w, bool v)
    {
        NqRuntimeModel m;
        m.windowAtRate = w;
        m.model.valid = v;
        return m;
    };
    const NqRuntimeModel w408 = withWindow(408, true);
    const NqRuntimeModel w409 = withWindow(409, true);

    struct Check
    {
        const char* name;
        const NqRuntimeModel* model;
        std::int64_t lookahead;
        double rejection;
        bool fits, active, blocked;
    };
    // 10 ms at 48 kHz: a window fits up to 480 - 72 = 408 samples.
    const Check checks[] = {
        {"no model", nullptr, 480, 0.5, false, false, false},
        {"default window 360 fits", &valid, 480, 0.5, true, true, false},
        {"window 408 fits", &w408, 480, 0.5, true, true, false},
        {"window 409 does not", &w409, 480, 0.5, false, false, true},
        {"lookahead 0: nothing fits", &valid, 0, 0.5, false, false, true},
        {"rejection 0: no scoring", &valid, 480, 0.0, true, false, false},
        {"not valid: no scoring", &invalid, 480, 0.5, true, false, false},
        {"not valid, window too big: not blocked", &invalid, 0, 0.5, false, false, false},
    };
    for (const Check& c : checks)
    {
        EXPECT_EQ(modelWindowFits(c.model, 48000, c.lookahead), c.fits) << c.name;
        EXPECT_EQ(modelScoringActive(c.model, 48000, c.lookahead, c.rejection), c.active) << c.name;
        EXPECT_EQ(modelScoringBlocked(c.model, 48000, c.lookahead, c.rejection), c.blocked)
            << c.name;
    }
    EXPECT_EQ(effectiveFingerprintWindow(&w409, 48000, 480), 409);
    EXPECT_EQ(effectiveFingerprintWindow(&valid, 48000, 480), 360);
    EXPECT_EQ(effectiveFingerprintWindow(nullptr, 48000, 480), 360);
}

TEST(RuntimeModel, ThreadedRebuildsWhileTheEngineTakes)
{
    Processor p;
    const LearnedModel full = scoringModel(true);
    const Bytes fprt = writeFingerprint(full);
    const Bytes tmpl = writeTemplate(full);
    std::atomic<bool> done{false};
    std::thread audio(
        [&]
        {
            std::uint64_t last = 0;
            while (!done.load())
                if (const NqRuntimeModel* m = p.take(); m && m->generation != 0)
                {
                    EXPECT_GE(m->generation, last);
                    EXPECT_EQ(m->preparedTemplate.length, 240);
                    last = m->generation;
                }
        });
    for (int i = 0; i < 200; ++i)
    {
        if (i % 10 == 9)
            p.rebuild({}, {}, 48000.0);
        else
            p.rebuild(fprt, tmpl, 48000.0);
        std::lock_guard<std::mutex> lock(p.stateMutex);
        EXPECT_EQ(p.store.modelCounter, static_cast<std::uint64_t>(i + 1));
    }
    done.store(true);
    audio.join();
}
