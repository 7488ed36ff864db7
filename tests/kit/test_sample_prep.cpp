#include "support/KitFixtures.h"

#include "engine/DspHelpers.h"
#include "engine/WindowedSinc.h"
#include "kit/SampleAlign.h"
#include "kit/SampleCache.h"

#include <gtest/gtest.h>

#include <random>

using namespace PalvoroNQ;
using namespace kitfixtures;

namespace
{

std::shared_ptr<const NqSampleData> fakeSample(const std::string& digest, std::uint64_t frames,
                                               double rate = 48000.0)
{
    auto s = std::make_shared<NqSampleData>();
    s->sha256 = digest;
    s->targetRate = rate;
    s->channels = 1;
    s->channelData[0].assign(frames, 0.0f);
    s->frames = frames;
    return s;
}

class SampleCacheTest : public ::testing::Test
{
  protected:
    void SetUp() override { cache.clearForTesting(); }
    void TearDown() override { cache.clearForTesting(); }
    SampleCache& cache = SampleCache::instance();
};

TEST_F(SampleCacheTest, KeysCarryTheRateInMillihertz)
{
    EXPECT_EQ(sampleCacheKey("ab", 48000.0), "ab@48000000");
    EXPECT_EQ(sampleCacheKey("ab", 44100.0), "ab@44100000");
    EXPECT_EQ(sampleCacheKey("ab", 22050.0004), "ab@22050000");
}

TEST_F(SampleCacheTest, FirstEntryWinsAndLookupsCount)
{
    const auto first = fakeSample("d", 10);
    EXPECT_EQ(cache.insert(first), first);
    EXPECT_EQ(cache.insert(fakeSample("d", 20)), first);
    EXPECT_EQ(cache.lookup("d", 48000.0), first);
    EXPECT_FALSE(cache.lookup("d", 44100.0));
    EXPECT_EQ(cache.stats().hits, 1u);
    EXPECT_EQ(cache.stats().inserts, 1u);
    EXPECT_EQ(cache.stats().totalBytes, 40u);
}

TEST_F(SampleCacheTest, EvictsOnlyUnreferencedEntriesLeastRecentlyUsedFirst)
{
    cache.setBudgetForTesting(1000); // 250 mono frames
    cache.insert(fakeSample("a", 100));
    cache.insert(fakeSample("b", 100));
    (void)cache.lookup("a", 48000.0);   // a is now newer than b
    cache.insert(fakeSample("c", 100)); // 1200 bytes: b goes
    EXPECT_EQ(cache.keys(), (std::vector<std::string>{"a@48000000", "c@48000000"}));

    // Entries a kit still holds stay past the budget; the new one survives its own insertion.
    const auto heldA = cache.lookup("a", 48000.0);
    const auto heldC = cache.lookup("c", 48000.0);
    const auto big = cache.insert(fakeSample("z", 1000));
    EXPECT_EQ(cache.keys().size(), 3u);
    EXPECT_GT(cache.stats().totalBytes, 1000u);
    EXPECT_TRUE(cache.lookup("z", 48000.0));
}

TEST(SamplePreparation, TrimKeepsSixteenSamplesBeforeTheFirstAudibleOne)
{
    std::vector<float> x = clickSamples(3000, 1000);
    for (std::size_t i = 0; i < 1000; ++i)
        x[i] = (i % 2 ? 1.0f : -1.0f) * 3.0e-5f; // below -90 dB
    WavData wav;
    wav.sampleRate = 48000.0;
    wav.channels = 1;
    wav.channelData[0] = x;
    const auto data = makeSampleData(wav, 48000.0, "digest", 1234);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->frames, 3000u - 984u);
    EXPECT_DOUBLE_EQ(data->trimSeconds, 984.0 / 48000.0);
    EXPECT_EQ(data->channelData[0][16], x[1000]);
    EXPECT_NEAR(data->onset, 16.0, 1.5);
    EXPECT_NEAR(data->peakDb, amplitudeDb(0.8), 0.01);
    EXPECT_EQ(data->sha256, "digest");
    EXPECT_EQ(data->fileSize, 1234u);
}

TEST(SamplePreparation, SilenceAndRefusedRates)
{
    WavData silent;
    silent.sampleRate = 44100.0;
    silent.channels = 2;
    silent.channelData[0].assign(441, 0.0f);
    silent.channelData[1].assign(441, 0.0f);
    const auto data = makeSampleData(silent, 48000.0, "s", 0);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->frames, resampledLength(441, 44100.0, 48000.0));
    EXPECT_EQ(data->channelData[1].size(), data->frames);
    EXPECT_EQ(data->trimSeconds, 0.0);
    EXPECT_EQ(data->onset, 0.0);
    EXPECT_EQ(data->peakDb, -200.0);

    // A kernel the resampler will not build fails the sample instead of giving an empty one.
    WavData fast;
    fast.sampleRate = 768000.0;
    fast.channels = 1;
    fast.channelData[0] = clickSamples(4000, 10);
    EXPECT_FALSE(makeSampleData(fast, 1000.5, "f", 0));
}

// ---- alignment -------------------------------------------------------------------------

constexpr double kRate = 48000.0;

std::vector<float> templateShape()
{
    std::vector<float> t(240, 0.0f); // 5 ms
    for (std::size_t i = 20; i < t.size(); ++i)
    {
        const double u = static_cast<double>(i - 20);
        t[i] =
            static_cast<float>(std::exp(-u / 60.0) * std::sin(2.0 * 3.14159265 * u / 37.0) +
                               0.3 * std::exp(-u / 25.0) * std::sin(2.0 * 3.14159265 * u / 11.0));
    }
    return t;
}

std::unique_ptr<NqRuntimeModel> modelWithTemplate()
{
    auto model = std::make_unique<NqRuntimeModel>();
    // Learned templates come from the high-passed input, as the samples' analysis signal does.
    const std::vector<float> t = analysisSignal(templateShape(), {}, kRate);
    prepareTemplate(model->preparedTemplate, t, kRate);
    model->templateOnset = estimateOnset(t, kRate);
    model->generation = 5;
    return model;
}

// A sample holding `signal` at fractional position `at` of a 4,800-frame buffer, measured as the
// loader measures it.
NqSampleData sampleWith(const std::vector<float>& signal, double at, float sign = 1.0f)
{
    std::vector<float> padded(4800, 0.0f);
    const std::vector<float> shifted = sincShiftBuffer(signal, at, 4800);
    for (std::size_t i = 0; i < padded.size(); ++i)
        padded[i] = sign * shifted[i];
    NqSampleData s;
    s.targetRate = kRate;
    s.channels = 1;
    s.channelData[0] = padded;
    s.frames = padded.size();
    s.onset = estimateOnset(analysisSignal(padded, {}, kRate), kRate);
    return s;
}

TEST(SampleAlignment, WithoutAModelTheOffsetIsTheOnset)
{
    const NqSampleData s = sampleWith(templateShape(), 300.0);
    const SampleAlignment a = alignSampleToTemplate(s, nullptr);
    EXPECT_EQ(a.offset, s.onset);
    EXPECT_EQ(a.polarity, 0);
    EXPECT_EQ(a.correlation, 0.0);

    NqRuntimeModel tooShort;
    prepareTemplate(tooShort.preparedTemplate, std::vector<float>(8, 0.5f), kRate);
    EXPECT_FALSE(isTemplateUsable(tooShort.preparedTemplate));
    EXPECT_EQ(alignSampleToTemplate(s, &tooShort).offset, s.onset);
}

TEST(SampleAlignment, FindsTheTemplateToASixteenthInEitherPolarity)
{
    const auto model = modelWithTemplate();
    for (const double at : {300.0, 300.375, 1200.8125, 901.5})
        for (const float sign : {1.0f, -1.0f})
        {
            const NqSampleData s = sampleWith(templateShape(), at, sign);
            const SampleAlignment a = alignSampleToTemplate(s, model.get());
            EXPECT_NEAR(a.offset, at, 1.0 / 16.0) << at << " sign " << sign;
            EXPECT_EQ(a.polarity, sign > 0 ? 1 : -1) << at;
            EXPECT_GT(a.correlation, 0.97) << at;
        }
}

TEST(SampleAlignment, UnlikeSampleKeepsTheGuessAndEveryOffsetStaysNearIt)
{
    const auto model = modelWithTemplate();
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> hiss(2400);
    for (float& v : hiss)
        v = noise(random);
    const NqSampleData unlike = sampleWith(hiss, 1000.0);
    const SampleAlignment a = alignSampleToTemplate(unlike, model.get());
    ASSERT_LT(a.correlation, 0.3);
    EXPECT_EQ(a.offset, unlike.onset - model->templateOnset);
    EXPECT_EQ(a.polarity, 0);

    // A click that marks the onset and the template itself 10 ms later: the search may not
    // reach it, and the offset stays within 3 ms and a sample of the guess.
    const std::int64_t w = std::lround(kRate * 0.003);
    for (const double gap : {0.0, 60.0, 140.0, 480.0})
    {
        std::vector<float> x = clickSamples(300, 0, 0.9f, 30.0);
        const std::vector<float> t = templateShape();
        x.resize(300 + static_cast<std::size_t>(gap) + t.size(), 0.0f);
        for (std::size_t i = 0; i < t.size(); ++i)
            x[300 + static_cast<std::size_t>(gap) + i] += t[i];
        const NqSampleData s = sampleWith(x, 500.25);
        const SampleAlignment b = alignSampleToTemplate(s, model.get());
        const double g = std::floor(s.onset - model->templateOnset);
        EXPECT_GE(b.offset, g - w - 1) << gap;
        EXPECT_LE(b.offset, g + w + 1) << gap;
    }

    // A sample shorter than the template and its margins: the guess, polarity 0.
    NqSampleData tiny = sampleWith(templateShape(), 0.0);
    tiny.channelData[0].resize(100);
    tiny.frames = 100;
    const SampleAlignment c = alignSampleToTemplate(tiny, model.get());
    EXPECT_EQ(c.offset, tiny.onset - model->templateOnset);
    EXPECT_EQ(c.polarity, 0);
}

TEST(SampleAlignment, FineSearchTiesKeepTheFirstBestAndIndexSixteenNeedsMore)
{
    // Eight identical copies of a flat template on a flat signal: every lag and every fine
    // position scores 1, so only the tie rules decide. The first lag of the range wins the
    // coarse search, fine index 0 (one sample before it) the fine search, unrefined.
    PreparedTemplate flat;
    flat.length = 16;
    flat.rate = kRate;
    for (auto& copy : flat.shifted)
        copy.assign(16, 0.25f);
    const std::vector<float> x(400, 0.5f);
    double score = 0.0;
    EXPECT_EQ(correlateWithTemplate(x, 100, 140, flat, 0, 399, score, -1.0), 99.0);
    EXPECT_NEAR(score, 1.0, 1e-6);

    // A falling template on a falling signal that fades towards zero: the match improves with
    // the lag, so the last lag wins the coarse search and the fine position one whole sample
    // past it (index 16) is the strictly best: taken without refinement.
    std::vector<float> ramp(400);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 1.0f - 0.002f * static_cast<float>(i);
    PreparedTemplate falling = flat;
    for (auto& copy : falling.shifted)
        for (std::size_t k = 0; k < copy.size(); ++k)
            copy[k] = (7.5f - static_cast<float>(k)) / 18.44f; // about unit energy
    const double at = correlateWithTemplate(ramp, 100, 140, falling, 0, 399, score, -1.0);
    EXPECT_EQ(at, 141.0);

    // Empty lag ranges give the centre and score 0.
    EXPECT_EQ(correlateWithTemplate(x, 390, 399, flat, 0, 399, score, 7.5), 7.5);
    EXPECT_EQ(score, 0.0);
}

} // namespace
