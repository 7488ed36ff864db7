// Output meters and scope: the true peak between samples, the meter slices, the scope capture
// and its offset, correlation and polarity, and the engine feeding them.
#include "engine/NqEngine.h"
#include "engine/OutputMeters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace
{
constexpr double kFs = 48000.0;

double db(double x)
{
    return 20.0 * std::log10(x);
}

// A decaying 1 kHz burst from `at` on, like a drum hit.
double hit(int64_t n, int64_t at)
{
    if (n < at)
        return 0.0;
    const double k = static_cast<double>(n - at);
    return 0.8 * std::exp(-k / 120.0) * std::sin(2.0 * std::numbers::pi * 1000.0 * k / kFs);
}

// A capture of `length` samples at 48 kHz whose layers are the dry hit `delay` samples later,
// times `sign`.
NqScope capture(int32_t delay, double sign)
{
    NqScope scope;
    startScopeCapture(scope, kFs, 0, 100.0); // start 100 - 48
    for (int64_t t = 0; scope.capturing; ++t)
        scopeSample(scope, kFs, t, hit(t, 100), sign * hit(t, 100 + delay));
    return scope;
}
} // namespace

TEST(TruePeak, SineAtAQuarterOfTheRateWithA45DegreePhase)
{
    TruePeakDetector detector;
    double samplePeak = 0.0, truePeak = 0.0;
    for (int n = 0; n < 2000; ++n)
    {
        const double x = std::sin(std::numbers::pi / 2.0 * n + std::numbers::pi / 4.0);
        truePeakStep(detector, x);
        samplePeak = std::max(samplePeak, std::fabs(x));
        if (n > 100) // past the filter's start
            truePeak = std::max({truePeak, std::fabs(detector.centre), detector.currentMax});
    }
    EXPECT_NEAR(db(samplePeak), -3.01, 0.01);
    EXPECT_NEAR(db(truePeak), 0.0, 0.1);
}

TEST(TruePeak, ChunkPathMatchesTheStepsAndCarriesTheirState)
{
    // Chunks of 1, 5, 300 and 700 samples (longer than the chunk path's piece) of a signal with
    // content near the Nyquist rate, against one step per sample.
    std::vector<double> x(1006);
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = std::sin(2.9 * static_cast<double>(n)) * std::exp(-static_cast<double>(n) / 400.0);
    TruePeakDetector steps, chunks;
    size_t pos = 0;
    for (int32_t length : {1, 5, 300, 700})
    {
        double expected = 0.0;
        for (int32_t i = 0; i < length; ++i)
        {
            truePeakStep(steps, x[pos + static_cast<size_t>(i)]);
            expected = std::max({expected, std::fabs(steps.centre), steps.currentMax});
        }
        EXPECT_NEAR(truePeakBlock(chunks, x.data() + pos, length), expected, 1e-12) << length;
        EXPECT_EQ(chunks.position, steps.position);
        EXPECT_EQ(chunks.centre, steps.centre);
        EXPECT_NEAR(chunks.currentMax, steps.currentMax, 1e-12);
        EXPECT_NEAR(chunks.previousMax, steps.previousMax, 1e-12);
        for (int k = 0; k < 2 * kNqTruePeakTaps; ++k)
            ASSERT_EQ(chunks.history[k], steps.history[k]) << k;
        pos += static_cast<size_t>(length);
    }
}

TEST(MeterSlices, UnreadSlicesKeepTheNewest128)
{
    NqMeterSlices s;
    s.length = 120;
    const int64_t start = 5000;
    for (int64_t t = start; t < start + 300 * 120; ++t)
        addMeterSlice(s, t, (t - start) / 120 % 2 ? 0.5 : -0.25, 0.1, -30.0);
    EXPECT_EQ(s.count, 128);
    EXPECT_EQ(s.first, start + 172 * 120);
    // Slice 172 (even) is the oldest kept.
    EXPECT_EQ(s.slices[0].min, -0.25f);
    EXPECT_EQ(s.slices[1].max, 0.5f);
    EXPECT_NEAR(s.slices[0].detDb, -20.0, 1e-4);
    EXPECT_EQ(s.slices[0].maskDb, -30.0f);

    dropMeterSlices(s, 100);
    EXPECT_EQ(s.count, 28);
    EXPECT_EQ(s.first, start + 272 * 120);
    dropMeterSlices(s, 1000); // more than held
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.first, start + 300 * 120);
}

TEST(MeterSlices, ClearingDropsTheSliceBeingBuilt)
{
    NqMeterSlices s;
    s.length = 120;
    for (int64_t t = 0; t < 180; ++t) // one slice and half of the next
        addMeterSlice(s, t, 0.9, 0.5, -200.0);
    clearMeterSlices(s);
    EXPECT_EQ(s.building, 0);
    EXPECT_EQ(s.buildMin, 1e9f);
    EXPECT_EQ(s.buildMax, -1e9f);
    // The next sample starts the first slice where it is, and the old half is not in it.
    for (int64_t t = 10000; t < 10120; ++t)
        addMeterSlice(s, t, 0.1, 0.01, -200.0);
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.first, 10000);
    EXPECT_EQ(s.slices[0].max, 0.1f);
    EXPECT_NEAR(s.slices[0].detDb, -40.0, 1e-4);
}

TEST(Scope, OffsetCorrelationAndPolarity)
{
    struct Case
    {
        const char* name;
        int32_t delay;
        double sign;
        int32_t polarity;
    };
    for (const Case& c :
         {Case{"10 samples later", 10, 1.0, 1}, Case{"10 samples later, inverted", 10, -1.0, -1},
          Case{"3 samples earlier", -3, 1.0, 1}})
    {
        SCOPED_TRACE(c.name);
        const NqScope s = capture(c.delay, c.sign);
        EXPECT_EQ(s.published.seq, 1);
        EXPECT_EQ(s.published.pre, 48);
        EXPECT_EQ(s.published.length, 512); // 480 + 48, at most 512
        EXPECT_NEAR(s.published.offset, c.delay, 0.5);
        EXPECT_GT(s.published.correlation, 0.95);
        EXPECT_LE(s.published.correlation, 1.0);
        EXPECT_EQ(s.published.polarity, c.polarity);
    }
    // Beyond the 1 ms search a delay cannot be found, and is not reported as itself.
    const NqScope far = capture(60, 1.0);
    EXPECT_LE(std::fabs(far.published.offset), 48.5);
    EXPECT_NE(std::lround(far.published.offset), 60);
}

TEST(Scope, CaptureFillsOnlyItsOwnSpanAndStartsClean)
{
    NqScope scope;
    startScopeCapture(scope, kFs, 480, 1000.0); // start 1480 - 48 = 1432
    EXPECT_EQ(scope.start, 1432);
    // Samples before the start (the usual case with a lookahead) write nothing.
    for (int64_t t = 1000; t < 1432; ++t)
        scopeSample(scope, kFs, t, 1.0, 1.0);
    EXPECT_EQ(scope.taken, 0);
    for (int64_t t = 1432; scope.capturing; ++t)
        scopeSample(scope, kFs, t, 0.5, 0.5);
    EXPECT_EQ(scope.taken, 512);
    EXPECT_EQ(scope.published.seq, 1);
    EXPECT_EQ(scope.published.dry[0], 0.5f);

    // A capture whose start already passed keeps zeros where nothing arrived, not the previous
    // capture's values; with nothing at all it analyses to no correlation.
    startScopeCapture(scope, kFs, 0, 2000.0); // start 1952
    for (int64_t t = 1952 + 600; t < 1952 + 700; ++t)
        scopeSample(scope, kFs, t, 0.5, 0.5);
    EXPECT_FALSE(scope.capturing);
    EXPECT_EQ(scope.taken, 0);
    EXPECT_EQ(scope.published.seq, 2);
    EXPECT_EQ(scope.published.dry[0], 0.0f);
    EXPECT_EQ(scope.published.layers[511], 0.0f);
    EXPECT_EQ(scope.published.correlation, 0.0f);
    EXPECT_EQ(scope.published.polarity, 0);

    // A new hit during a capture restarts it.
    startScopeCapture(scope, kFs, 0, 3000.0);
    for (int64_t t = 2952; t < 3000; ++t)
        scopeSample(scope, kFs, t, 0.25, 0.25);
    startScopeCapture(scope, kFs, 0, 3100.0);
    EXPECT_TRUE(scope.capturing);
    EXPECT_EQ(scope.taken, 0);
    EXPECT_EQ(scope.start, 3052);
}

TEST(Scope, EngineFillsTheCaptureOfAnAcceptedHitAtTheDefaultLookahead)
{
    auto engine = std::make_unique<NqEngine>();
    engine->prepare(kFs, 512);
    NqSettings settings; // 10 ms lookahead, a tone layer and a noise layer
    engine->setSettings(settings, 0);
    engine->setEditorOpen(true);
    std::vector<float> in(94 * 512, 0.0f), out(in.size(), 0.0f);
    for (int64_t n = 0; n < static_cast<int64_t>(in.size()); ++n)
        in[static_cast<size_t>(n)] = static_cast<float>(hit(n, 10000));
    NqMidiEventBuffer midi;
    for (size_t pos = 0; pos < in.size(); pos += 512)
    {
        const float* i[2] = {in.data() + pos, nullptr};
        float* o[2] = {out.data() + pos, nullptr};
        engine->process(i, o, 1, nullptr, 0, 512, NqTransport{}, midi);
    }
    ASSERT_EQ(engine->totalHits(), 1);
    const NqScopeRecord& r = engine->scope().published;
    EXPECT_EQ(r.seq, 1);
    EXPECT_EQ(r.length, 512);
    // The dry signal is the input delayed by the lookahead: silent in the pre-roll, the hit after.
    EXPECT_EQ(r.dry[0], 0.0f);
    float dryPeak = 0.0f, layerPeak = 0.0f;
    for (int32_t k = 0; k < r.length; ++k)
    {
        dryPeak = std::max(dryPeak, std::fabs(r.dry[k]));
        layerPeak = std::max(layerPeak, std::fabs(r.layers[k]));
    }
    EXPECT_GT(dryPeak, 0.5f);
    EXPECT_GT(layerPeak, 0.01f);
    EXPECT_GE(r.correlation, 0.0f);
    EXPECT_LE(r.correlation, 1.0f);
    EXPECT_LE(std::fabs(r.offset), 48.5f);
    // The engine's true peak and slices ran too.
    EXPECT_GT(engine->truePeak(), 0.5);
    EXPECT_GT(engine->meterSlicesWaiting(), 0);
}

TEST(TruePeak, ReopenedEditorMeasuresOnlyWhatCameOutSinceItOpened)
{
    // A loud passage seen with the editor open, then silence with it closed: the detectors
    // were not stepped meanwhile, and must not show the passage again when it reopens.
    auto engine = std::make_unique<NqEngine>();
    engine->prepare(kFs, 512);
    NqSettings settings;
    engine->setSettings(settings, 0);
    std::vector<float> loud(512), silence(512, 0.0f), out(512);
    for (size_t n = 0; n < loud.size(); ++n)
        loud[n] = static_cast<float>(0.9 * std::sin(2.0 * std::numbers::pi * 100.0 * n / kFs));
    NqMidiEventBuffer midi;
    const auto run = [&](const std::vector<float>& in)
    {
        const float* i[2] = {in.data(), nullptr};
        float* o[2] = {out.data(), nullptr};
        engine->process(i, o, 1, nullptr, 0, 512, NqTransport{}, midi);
    };
    engine->setEditorOpen(true);
    for (int k = 0; k < 4; ++k)
        run(loud);
    ASSERT_GT(engine->truePeak(), 0.5);
    engine->setEditorOpen(false);
    for (int k = 0; k < 200; ++k)
    {
        run(silence);
        engine->discardMeters();
    }
    engine->setEditorOpen(true);
    run(silence);
    double outputPeak = 0.0;
    for (const float x : out)
        outputPeak = std::max(outputPeak, static_cast<double>(std::fabs(x)));
    EXPECT_LE(engine->truePeak(), 2.0 * outputPeak + 1e-6);
}
