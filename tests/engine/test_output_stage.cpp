// The output and listen stage: layer/replace, listen modes, level match, bypass, loudness.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/NqGate.h"
#include "engine/OutputStage.h"

namespace
{
// Drives the output stage with signals simple enough that the expected output can be worked out by
// hand. Most stage tests build a stage with makeStage and a gate with restingGate, then feed dry,
// sample and detector values through processSample or renderOutput. Both objects carry state from
// call to call, so order matters: settings go in first, samples follow in time order, and the
// level match takes its step when a chunk ends. The loudness meter is also tested alone, since the
// level match rests on its readings. Where two paths must agree, results are compared exactly;
// elsewhere a small tolerance allows for rounding.
constexpr double kRate = 48000.0;

// Turns decibels into a linear amplitude factor: db(-6) is about 0.501 and db(-40) is 0.01, the
// resting gate's gain.
double db(double x)
{
    return std::pow(10.0, x / 20.0);
}

// The test tables fill this by position, so the member order is part of every row: {0, -3.0, -6.0,
// 2.0} is mode 0, original -3 dB, samples -6 dB, output +2 dB. Members left out at the end keep
// the defaults given here.
struct Settings
{
    int32_t mode = 0;
    double originalDb = 0.0;
    double samplesDb = 0.0;
    double outputDb = 0.0;
    int32_t listen = kNqListenMix;
    bool listenMatch = false;
    bool bypass = false;
};

NqOutputStage makeStage(const Settings& s)
{
    NqOutputStage stage;
    stage.prepare(kRate);
    // Resetting with the same bypass value that applySettings gets puts the bypass mix at its end
    // straight away. Switching bypass through applySettings alone starts a 480-sample crossfade,
    // which would mix into the first samples of a bypassed case.
    stage.reset(s.bypass);
    stage.applySettings(s.mode, s.originalDb, s.samplesDb, s.outputDb, s.listen, s.listenMatch,
                        s.bypass);
    return stage;
}

// A gate resting at a known gain: closed at a -40 dB floor, in use.
NqGate restingGate(bool active)
{
    NqGate g;
    prepareGate(g, kRate);
    configureGate(g, -40.0, 1.0, 150.0);
    // The reset follows the configuration so that the gate starts from the floor just set: -40 dB
    // is a gain of 0.01, expected from the very first sample.
    resetGate(g);
    // With active false the stage reports a gate gain of 1 and leaves the signal alone, although
    // the gate itself is configured the same way.
    g.active = active;
    return g;
}

// The phase comes from the absolute sample index, so a tone runs on without a jump across chunks
// and any sample can be computed again on its own for a comparison.
double sine(int64_t i, double hz, double amplitude)
{
    return amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate);
}
} // namespace

TEST(OutputStage, LayerReplaceAndListenModesOnAKnownSignal)
{
    // Original (0.5, -0.25), samples (0.2, 0.1), detector 0.7; Output Gain -6 dB throughout.
    const double o = db(-6.0);
    struct Case
    {
        const char* name;
        Settings settings;
        bool gated; // gate in use, resting at 0.01
        bool stereo;
        // Expected output. On a one-channel bus both are the left result, so right is 0.7 * o
        // there and not -0.15 * o.
        double left, right;
    };
    // The rows follow from the inputs: a layered mix gives (0.5 + 0.2) * o on the left and (-0.25
    // + 0.1) * o on the right. The detector row has no factor o because Output Gain does not apply
    // to it. The -60 dB limit is inclusive: at -60 the source is gone, while at -59.99 the
    // original still adds about 0.0005 before the output gain, far above the tolerance.
    const Case cases[] = {
        {"mix layer", {0, 0, 0, -6, kNqListenMix}, false, true, 0.7 * o, -0.15 * o},
        {"mix replace has no original", {1, 0, 0, -6, kNqListenMix}, false, true, 0.2 * o, 0.1 * o},
        {"original at -60 dB is silence",
         {0, -60, 0, -6, kNqListenMix},
         false,
         true,
         0.2 * o,
         0.1 * o},
        {"original just above -60 dB",
         {0, -59.99, 0, -6, kNqListenMix},
         false,
         true,
         (0.5 * db(-59.99) + 0.2) * o,
         (-0.25 * db(-59.99) + 0.1) * o},
        {"samples at -60 dB is silence",
         {0, 0, -60, -6, kNqListenMix},
         false,
         true,
         0.5 * o,
         -0.25 * o},
        {"original ignores mode and level",
         {1, -20, 0, -6, kNqListenOriginal},
         false,
         true,
         0.5 * o,
         -0.25 * o},
        {"samples with their level",
         {0, 0, -6, -6, kNqListenSamples},
         false,
         true,
         0.2 * db(-6) * o,
         0.1 * db(-6) * o},
        {"detector", {0, 0, 0, -6, kNqListenDetector}, false, true, 0.7, 0.7},
        {"removed without the gate is silent",
         {0, 0, 0, -6, kNqListenRemoved},
         false,
         true,
         0.0,
         0.0},
        {"mix gated",
         {0, 0, 0, -6, kNqListenMix},
         true,
         true,
         (0.005 + 0.2) * o,
         (-0.0025 + 0.1) * o},
        {"original gated", {0, 0, 0, -6, kNqListenOriginal}, true, true, 0.005 * o, -0.0025 * o},
        {"removed is what the gate took",
         {0, 0, 0, -6, kNqListenRemoved},
         true,
         true,
         0.99 * 0.5 * o,
         -0.99 * 0.25 * o},
        {"mono bus uses the left channels",
         {0, 0, 0, -6, kNqListenMix},
         false,
         false,
         0.7 * o,
         0.7 * o},
    };
    for (const Case& c : cases)
    {
        // Each case gets its own stage and gate, so no gain or gate state leaks from one row into
        // the next.
        NqOutputStage stage = makeStage(c.settings);
        NqGate gate = restingGate(c.gated);
        // The input is constant, so three equal results show that the levels hold from the first
        // sample, with no ramp up to them.
        for (int64_t t = 0; t < 3; ++t)
        {
            const NqOutputSample out =
                stage.processSample(t, 0.5, -0.25, 0.2, 0.1, 0.7, c.stereo, gate, false);
            EXPECT_NEAR(out.left, c.left, 1e-12) << c.name;
            EXPECT_NEAR(out.right, c.right, 1e-12) << c.name;
            // The gate's gain is reported in each listen mode, even where the output does not use
            // it.
            EXPECT_NEAR(out.gateGain, c.gated ? 0.01 : 1.0, 1e-12) << c.name;
        }
    }
}

// Compares with EXPECT_EQ on purpose: 0 dB must become a gain of exactly 1.0, and adding silent
// samples must not change the value. A gain off by one rounding step could alter the output.
TEST(OutputStage, DefaultLevelsPassTheSignalBitExact)
{
    NqOutputStage stage = makeStage({});
    NqGate gate = restingGate(false);
    const double x = 0.123456789;
    const NqOutputSample out = stage.processSample(0, x, -x, 0.0, 0.0, 0.0, true, gate, false);
    EXPECT_EQ(out.left, x);
    EXPECT_EQ(out.right, -x);
    EXPECT_EQ(stage.outputGain(), 1.0);
}

TEST(LoudnessMeter, FullScaleSineOnOneChannelReadsMinusThreeLufs)
{
    // The K-weighting's calibration point: a 997 Hz sine at 0 dBFS in one channel is -3.01.
    LoudnessMeter m;
    designKWeighting(m, kRate);
    // A loudness block lasts 100 ms, so its length follows the sample rate: 4800 samples at 48
    // kHz, 4410 at 44.1 kHz.
    EXPECT_EQ(m.blockLength, 4800);
    for (int64_t i = 0; i < 48000; ++i)
        processLoudness(m, sine(i, 997.0, 1.0), 0.0);
    // A full-scale sine has a mean square of 0.5, and 10 * log10(0.5) is -3.01.
    EXPECT_NEAR(m.loudness, -3.01, 0.05);

    LoudnessMeter quiet;
    designKWeighting(quiet, 44100.0);
    EXPECT_EQ(quiet.blockLength, 4410);
    for (int64_t i = 0; i < 44100; ++i)
        processLoudness(quiet, 0.0, 0.0);
    // Silence has no finite logarithm; the meter reads a fixed floor of -200 instead, which stays
    // usable in comparisons and differences.
    EXPECT_EQ(quiet.loudness, -200.0);
}

TEST(OutputStage, ListenMatchFollowsTheLoudnessDifferenceWithinLimits)
{
    struct Case
    {
        const char* name;
        int32_t listen;
        bool match;
        double originalDb; // Original Level: the mix is the original at this level
        double amplitude;  // of the original
        double expectedMatchDb;
    };
    // The samples are silent here, so the mix is the original at Original Level and the wanted
    // match equals that level: -12 dB gives -12, and -40 is held at -24. An amplitude of 1e-4 in
    // both channels reads near -80 LUFS, under the -70 limit, so the match stays at 0.
    const Case cases[] = {
        {"original raised or lowered to the mix", kNqListenOriginal, true, -12.0, 0.5, -12.0},
        {"limited to 24 dB", kNqListenOriginal, true, -40.0, 0.5, -24.0},
        {"not adapted below -70 LUFS", kNqListenOriginal, true, -12.0, 1e-4, 0.0},
        {"off: output gain only", kNqListenOriginal, false, -12.0, 0.5, 0.0},
    };
    for (const Case& c : cases)
    {
        Settings s;
        s.originalDb = c.originalDb;
        s.listen = c.listen;
        s.listenMatch = c.match;
        NqOutputStage stage = makeStage(s);
        NqGate gate = restingGate(false);
        double lastOut = 0.0, lastIn = 0.0;
        // 300 chunks of 480 samples are 3 seconds, many times the 50 ms smoothing, so the match
        // has settled by the end.
        for (int64_t chunk = 0; chunk < 300; ++chunk)
        {
            for (int64_t i = 0; i < 480; ++i)
            {
                const int64_t t = chunk * 480 + i;
                lastIn = sine(t, 1000.0, c.amplitude);
                lastOut =
                    stage.processSample(t, lastIn, lastIn, 0.0, 0.0, 0.0, true, gate, false).left;
            }
            // The match moves here, after the chunk's samples have been played. The last output
            // therefore used the match from before this step, and the 1e-9 check below holds
            // because the match no longer moves.
            stage.finishChunk(480);
        }
        EXPECT_NEAR(stage.matchOriginalDb(), c.expectedMatchDb, 0.05) << c.name;
        const double applied = c.match ? db(stage.matchOriginalDb()) : 1.0;
        EXPECT_NEAR(lastOut, lastIn * applied, 1e-9) << c.name;
    }

    // Samples against a mix of original plus samples.
    Settings s;
    s.listen = kNqListenSamples;
    s.listenMatch = true;
    NqOutputStage stage = makeStage(s);
    NqGate gate = restingGate(false);
    for (int64_t chunk = 0; chunk < 300; ++chunk)
    {
        for (int64_t i = 0; i < 480; ++i)
        {
            const double x = sine(chunk * 480 + i, 1000.0, 0.25);
            // The same tone as original and samples adds up in phase to twice the amplitude, so
            // the match is 20 * log10(2), about +6.02 dB, and not the 3 dB of unrelated signals.
            stage.processSample(chunk * 480 + i, x, x, x, x, 0.0, true, gate, false);
        }
        stage.finishChunk(480);
    }
    EXPECT_NEAR(stage.matchSamplesDb(), 20.0 * std::log10(2.0), 0.05) << "mix is twice the samples";
}

TEST(OutputStage, LevelMatchUpdatesBeforeTheChunksLastSamplePlays)
{
    // Original 18 dB under the mix; the first loudness block ends at the chunk's last sample,
    // where the match jumps (w = 1 for 4,800 samples) and that very sample carries the new gain.
    Settings s;
    s.listen = kNqListenOriginal;
    s.listenMatch = true;
    s.originalDb = 18.0;
    // One loudness block at 48 kHz, so the first reading arrives exactly with the last sample.
    const int32_t n = 4800;
    std::vector<double> dry(n), zeros(n, 0.0);
    for (int32_t i = 0; i < n; ++i)
        dry[static_cast<size_t>(i)] = sine(i, 1000.0, 0.05);

    NqOutputStage whole = makeStage(s);
    NqGate gateA = restingGate(false);
    std::vector<float> outL(n), outR(n);
    // renderOutput ends the chunk itself, so no finishChunk follows it.
    whole.renderOutput(0, n, dry.data(), dry.data(), zeros.data(), zeros.data(), zeros.data(), true,
                       outL.data(), outR.data(), gateA, false, nullptr, 0, 120, nullptr, nullptr);
    ASSERT_NEAR(whole.matchOriginalDb(), 18.0, 0.01);
    // Worked out from the match actually reached, not from a round 18 dB, because the comparison
    // below is exact.
    const double gain = std::pow(10.0, whole.matchOriginalDb() / 20.0);
    EXPECT_EQ(outL[n - 2], static_cast<float>(dry[n - 2])) << "the old gain before the last";
    EXPECT_EQ(outL[n - 1], static_cast<float>(dry[n - 1] * gain)) << "the new gain on the last";

    // Sample by sample, the last sample marked, gives the same.
    NqOutputStage single = makeStage(s);
    NqGate gateB = restingGate(false);
    for (int32_t i = 0; i < n; ++i)
    {
        // The last argument is the chunk's length on its final sample and 0 on the others. It
        // makes the match step before that sample is output, as renderOutput does; finishChunk
        // afterwards would be one sample too late.
        const NqOutputSample o =
            single.processSample(i, dry[static_cast<size_t>(i)], dry[static_cast<size_t>(i)], 0.0,
                                 0.0, 0.0, true, gateB, false, i == n - 1 ? n : 0);
        ASSERT_EQ(static_cast<float>(o.left), outL[static_cast<size_t>(i)]) << i;
    }
    single.finishChunk(n); // already done: no second step
    EXPECT_EQ(single.matchOriginalDb(), whole.matchOriginalDb());
}

TEST(OutputStage, BypassCrossfadesOverTenMillisecondsAndThenPassesTheInput)
{
    Settings s;
    s.mode = 1; // Replace: the processed output is the samples only
    NqOutputStage stage = makeStage(s);
    NqGate gate = restingGate(false);
    // The input moves while the samples stay at 0.05, so a wrong share in the crossfade shows up
    // in the output.
    auto input = [](int64_t t) { return 0.3 * std::sin(0.01 * static_cast<double>(t)) + 0.1; };
    const double samples = 0.05;
    for (int64_t t = 0; t < 100; ++t)
        EXPECT_EQ(
            stage.processSample(t, input(t), input(t), samples, samples, 0, true, gate, false).left,
            samples);

    stage.applySettings(s.mode, 0, 0, 0, kNqListenMix, false, true);
    for (int64_t k = 0; k < 1000; ++k)
    {
        const int64_t t = 100 + k;
        const double out =
            stage.processSample(t, input(t), -input(t), samples, samples, 0, true, gate, false)
                .left;
        // The fade takes 480 samples, 10 ms at 48 kHz: k = 0 already carries 1/480 of the input, k
        // = 478 carries 479/480, and from k = 479 the output must equal the input exactly.
        if (k < 479)
            ASSERT_NEAR(out, samples + (input(t) - samples) * (k + 1) / 480.0, 1e-9) << k;
        else
            ASSERT_EQ(out, input(t)) << "fully bypassed: the delayed input unchanged, " << k;
    }
    EXPECT_EQ(stage.bypassMix(), 1.0);

    stage.applySettings(s.mode, 0, 0, 0, kNqListenMix, false, false);
    // The index jumps from 1099 to 2000, yet the mix has moved back by one step of 1/480: the fade
    // advances with each processed sample, not with the time index.
    const double back =
        stage.processSample(2000, input(2000), input(2000), samples, samples, 0, true, gate, false)
            .left;
    EXPECT_NEAR(back, samples + (input(2000) - samples) * 479.0 / 480.0, 1e-9);

    // A reset jumps to the target.
    stage.reset(true);
    EXPECT_EQ(stage.bypassMix(), 1.0);
    stage.reset(false);
    EXPECT_EQ(stage.bypassMix(), 0.0);
}

TEST(OutputStage, RenderOutputWritesTheChunkAndFeedsObserverAndHistory)
{
    NqOutputStage stage = makeStage({});
    NqGate gate = restingGate(true);
    NqGateHistory history;
    resetGateHistory(history);
    const int32_t n = 64;
    std::vector<double> dryL(n, 0.5), dryR(n, 0.25), smL(n, 0.0), smR(n, 0.0), det(n, 0.0);
    // Filled with 9, a value the stage would not produce here, so samples left unwritten are
    // noticed.
    std::vector<float> outL(n, 9.0f), outR(n, 9.0f);
    struct Seen
    {
        int32_t calls = 0;
        int64_t lastT = -1;
    } seen;
    // It captures nothing, so it can be passed as a plain function pointer; its state travels
    // through the context pointer, which must be the Seen object handed over with it.
    auto observer = [](void* context, int32_t, int64_t t, const NqOutputSample&)
    {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        s->lastT = t;
    };
    stage.renderOutput(1000, n, dryL.data(), dryR.data(), smL.data(), smR.data(), det.data(), true,
                       outL.data(), outR.data(), gate, true, &history, 0, 10, observer, &seen);
    EXPECT_EQ(seen.calls, n);
    EXPECT_EQ(seen.lastT, 1000 + n - 1);
    EXPECT_FLOAT_EQ(outL[5], 0.005f);
    EXPECT_FLOAT_EQ(outR[5], 0.0025f);
    // 64 samples hold six slices of 10; the 4 left over do not count as a slice yet.
    EXPECT_EQ(history.count, 6) << "six whole 10-sample slices of the gate's gain";
    EXPECT_FLOAT_EQ(history.values[0], 0.01f);

    // A one-channel bus writes only the left channel.
    std::vector<float> untouched(n, 9.0f);
    stage.renderOutput(2000, n, dryL.data(), dryR.data(), smL.data(), smR.data(), det.data(), false,
                       outL.data(), untouched.data(), gate, false, nullptr, 0, 10, nullptr,
                       nullptr);
    EXPECT_FLOAT_EQ(outL[0], 0.005f);
    EXPECT_EQ(untouched[0], 9.0f);
}

TEST(OutputStage, LevelMatchMovesAtItsChunkRate)
{
    // The mix is the original at -12 dB. Each chunk moves the match by the part
    // min(count x (1 - exp(-20 / rate)), 1) of the remaining difference: a 50 ms smoothing
    // whatever the chunk size, and a chunk of 100 ms or more lands on the difference.
    Settings s;
    s.originalDb = -12.0;
    s.listen = kNqListenOriginal;
    s.listenMatch = true;
    NqOutputStage stage = makeStage(s);
    NqGate gate = restingGate(false);
    int64_t t = 0;
    // t is captured by reference and runs on between calls, so the tone has no break at chunk
    // borders that would disturb the loudness.
    auto chunk = [&](int32_t count)
    {
        for (int32_t i = 0; i < count; ++i, ++t)
        {
            const double x = sine(t, 1000.0, 0.5);
            stage.processSample(t, x, x, 0.0, 0.0, 0.0, true, gate, false);
        }
        stage.finishChunk(count);
    };
    // About 0.19996 for 480 samples, so the match goes from 0 to about -2.40 dB, then to about
    // -4.32 dB, and so on towards -12.
    const double w = 480.0 * (1.0 - std::exp(-20.0 / kRate));
    double previous = 0.0;
    int32_t moves = 0;
    for (int32_t k = 0; k < 40; ++k)
    {
        chunk(480);
        const double match = stage.matchOriginalDb();
        // Until the first block is complete the meter has no reading above -70, and the match must
        // not move.
        if (stage.mixMeter().loudness > -70.0)
        {
            ASSERT_NEAR(match, previous + (-12.0 - previous) * w, 1e-9) << k;
            ++moves;
        }
        else
        {
            ASSERT_EQ(match, 0.0) << "no loudness yet, chunk " << k;
        }
        // Keeps the match actually reached, so each step is checked on its own and rounding does
        // not add up over the chunks.
        previous = match;
    }
    // A block is ten chunks of 480, so k = 0 to 8 leave the match alone and k = 9 to 39 move it:
    // 31 moves.
    EXPECT_EQ(moves, 31) << "the first loudness block ends with the tenth chunk";
    // 4800 samples would give a part of about 2, which is limited to 1, so the match lands on the
    // difference instead of overshooting it.
    chunk(4800);
    EXPECT_NEAR(stage.matchOriginalDb(), -12.0, 1e-9);
}

TEST(OutputStage, WholeChunkMixEqualsTheSampleBySampleForm)
{
    // renderOutput takes a block path for "Mix" without meters; it must write exactly what
    // processSample gives, through opening, holding and closing gates, for both bus widths.
    struct Case
    {
        const char* name;
        Settings settings;
        bool gated;
        bool stereo;
    };
    const Case cases[] = {
        {"layer, gated", {0, -3.0, -6.0, 2.0}, true, true},
        {"layer, gated, one channel", {0, -3.0, -6.0, 2.0}, true, false},
        {"replace", {1, 0.0, 0.0, -1.0}, true, true},
        {"samples silent", {0, 0.0, -60.0, 0.0}, true, true},
        {"gate not in use", {0, -1.0, 0.0, 0.0}, false, true},
        {"bypassed", {0, -1.0, 0.0, 0.0, kNqListenMix, false, true}, true, true},
    };
    for (const Case& c : cases)
    {
        NqOutputStage whole = makeStage(c.settings);
        NqOutputStage single = makeStage(c.settings);
        NqGate gateA = restingGate(c.gated);
        configureGate(gateA, -90.0, 1.0, 20.0);
        // Reset again after the new configuration, so that the gate rests at the -90 dB floor and
        // not at the one from restingGate.
        resetGate(gateA);
        // Hits at 300 and 6000 fall inside chunks 0 and 11. Those at 2500 and 2600 lie on either
        // side of the chunk border at 2560, so gate movement has to carry over from one chunk to
        // the next.
        for (const int64_t hit : {300, 2500, 2600, 6000})
            insertGateInterval(gateA, hit, 0, 400);
        // Copied after the intervals are in, so both paths start from the same gate; each then
        // advances its own copy.
        NqGate gateB = gateA;
        const int32_t n = 512;
        std::vector<double> dryL(n), dryR(n), smL(n), smR(n), det(n, 0.0);
        std::vector<float> outL(n), outR(n, 7.0f);
        for (int64_t chunk = 0; chunk < 20; ++chunk)
        {
            const int64_t t0 = chunk * n;
            for (int32_t i = 0; i < n; ++i)
            {
                // Each of the four signals has its own frequency and level, so swapped channels or
                // sources cannot pass unnoticed.
                dryL[i] = sine(t0 + i, 100.0, 0.5);
                dryR[i] = sine(t0 + i, 130.0, 0.4);
                smL[i] = sine(t0 + i, 70.0, 0.3);
                smR[i] = sine(t0 + i, 90.0, 0.2);
            }
            whole.renderOutput(t0, n, dryL.data(), dryR.data(), smL.data(), smR.data(), det.data(),
                               c.stereo, outL.data(), outR.data(), gateA, false, nullptr, 0, 120,
                               nullptr, nullptr);
            for (int32_t i = 0; i < n; ++i)
            {
                const NqOutputSample o = single.processSample(t0 + i, dryL[i], dryR[i], smL[i],
                                                              smR[i], 0.0, c.stereo, gateB, false);
                // renderOutput writes floats, so the double from processSample is narrowed in the
                // same way before the exact comparison.
                ASSERT_EQ(outL[i], static_cast<float>(o.left)) << c.name << " at " << t0 + i;
                if (c.stereo)
                {
                    ASSERT_EQ(outR[i], static_cast<float>(o.right)) << c.name << " at " << t0 + i;
                }
            }
            // Ends the chunk for the sample-by-sample stage, which renderOutput does on its own
            // for the other one.
            single.finishChunk(n);
        }
        // Equal output is not enough: the block path must also leave the gate where the single
        // steps leave it, or the next chunk would start differently.
        EXPECT_EQ(gateA.gain, gateB.gain) << c.name;
        EXPECT_EQ(gateA.state, gateB.state) << c.name;
        if (!c.stereo)
        {
            EXPECT_EQ(outR[0], 7.0f) << c.name;
        }
    }
}
