// Sample voices: timing, the three kernel modes against the kernel evaluated directly, the
// output gains on stereo and mono buses, and velocity cross-fades through triggerVoices.
#include "engine/NqSampleData.h"
#include "engine/Voices.h"
#include "engine/WindowedSinc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace
{

constexpr double kRate = 48000.0;

// Mono unless `right` holds values. The frame count comes from `left` alone, so a stereo pair has
// to be passed with equal lengths.
NqSampleData makeData(std::vector<float> left, std::vector<float> right = {})
{
    NqSampleData d;
    d.targetRate = kRate;
    // The frame and channel counts are read before the moves below, because a moved-from vector no
    // longer holds its values.
    d.frames = left.size();
    d.channels = right.empty() ? 1 : 2;
    d.channelData[0] = std::move(left);
    d.channelData[1] = std::move(right);
    return d;
}

std::vector<float> noise(std::size_t n, unsigned seed)
{
    // A fixed seed repeats the same noise on each run, and different seeds keep the left and right
    // channels distinct, so a swapped channel shows up as an error.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x)
        v = u(random);
    return x;
}

// An endless flat envelope, so that the kernel alone shapes the output.
VoiceStartParams sampleParams(const NqSampleData* data, double start, double align, double pitch)
{
    VoiceStartParams p;
    p.source = kNqSourceSample;
    p.sample = data;
    // `start` is the engine sample at which data position `align` is heard, so data position 0
    // plays at start - align / pitch.
    p.start = start;
    p.alignOffset = align;
    p.pitch = pitch;
    p.sampleRate = kRate;
    p.holdFull = true;
    return p;
}

// Runs `body` with each kernel form the processor has (portable, AVX2, AVX-512), then goes back
// to the best one.
template <class F> void forEachKernelLevel(F body)
{
    for (int32_t level = 0; level <= 2; ++level)
    {
        // The call answers with the level now in use. An answer other than the one asked for means
        // the processor lacks that form, and the loop ends there.
        if (sampleKernelLevel(level) != level)
            break;
        SCOPED_TRACE(testing::Message() << "kernel level " << level);
        body();
    }
    // An ASSERT that fails inside `body` returns from `body` alone, so this line still runs and
    // later tests don't inherit a forced level.
    sampleKernelLevel(-1);
}

// The playback kernel summed over input samples j at distance (pos - j) / stretch, normalised.
double direct(const std::vector<float>& x, double pos, double stretch)
{
    const PalvoroNQ::SincTable& k = samplePlaybackKernel();
    double acc = 0.0, sum = 0.0;
    // The summing range grows with `stretch`, since a kernel widened for pitch 2 reaches twice as
    // many input samples.
    for (auto j = static_cast<std::int64_t>(std::floor(pos - 40 * stretch));
         j <= static_cast<std::int64_t>(std::ceil(pos + 40 * stretch)); ++j)
    {
        const double w = PalvoroNQ::sincKernelAt(k, (pos - static_cast<double>(j)) / stretch);
        // The weight is counted even where the tap falls outside the data. Missing samples
        // therefore act as silence, and the output fades at the ends instead of being scaled back
        // up.
        sum += w;
        if (j >= 0 && j < static_cast<std::int64_t>(x.size()))
            acc += w * x[static_cast<std::size_t>(j)];
    }
    return acc / sum;
}

// Data position 0 plays at start - align / pitch, and the voice ends after the last frame plus the
// kernel's tail.
TEST(SampleVoice, FirstAndEndSamplesFollowPitchAndAlignment)
{
    const NqSampleData data = makeData(std::vector<float>(1000, 0.1f));
    struct Case
    {
        double pitch;
        std::int64_t first;
        std::int64_t end;
    };
    // At pitch 1 the voice starts at 5000 - 200 = 4800 and ends at 4800 + 1000 + 16 = 5816. At
    // pitch 2 the tail is still 16 output samples, because the kernel is twice as wide: 4900 + 500
    // + 16. At 0.5 it lasts 32: 4600 + 2000 + 32. Pitch 0.0005 is expected to behave as 0.001:
    // 5000 - 200000 = -195000, and 1016 / 0.001 samples later 821000.
    const Case cases[] = {
        {1.0, 4800, 5816}, {2.0, 4900, 5416}, {0.5, 4600, 6632}, {0.0005, -195000, 821000}};
    for (const Case& c : cases)
    {
        NqVoice v;
        startVoice(v, sampleParams(&data, 5000.0, 200.0, c.pitch), 1, 1);
        EXPECT_EQ(v.firstSample, c.first) << c.pitch;
        EXPECT_EQ(v.endSample, c.end) << c.pitch;
        EXPECT_EQ(v.unityPitch, c.pitch == 1.0);
    }
    // Without data the voice must be empty, with its end equal to its start, rather than
    // dereference the null pointer.
    NqVoice none;
    startVoice(none, sampleParams(nullptr, 5000.0, 200.0, 1.0), 1, 1);
    EXPECT_EQ(none.endSample, none.firstSample);
}

TEST(SampleVoice, EachPitchModeReadsThroughThePlaybackKernel)
{
    const std::vector<float> x = noise(600, 1);
    const NqSampleData data = makeData(x);
    struct Case
    {
        const char* name;
        double start;
        double pitch;
        double tolerance;
    };
    // The phase-table case has a looser tolerance because its weights are interpolated between
    // stored rows, while `direct` evaluates the kernel at the exact distance.
    const Case cases[] = {
        {"unity on the sample grid", 1000.0, 1.0, 1e-5},
        {"unity a quarter sample off", 1003.25, 1.0, 1e-5},
        {"pitch 2, kernel twice as wide", 1000.0, 2.0, 1e-5},
        {"pitch 0.5 from the phase table", 1000.3, 0.5, 2e-4},
    };
    forEachKernelLevel(
        [&]
        {
            for (const Case& c : cases)
            {
                NqVoice v;
                startVoice(v, sampleParams(&data, c.start, 0.0, c.pitch), 1, 1);
                // These samples keep the kernel well inside the 600 frames in each mode: pitch 2
                // reads positions 80 to 500, and pitch 0.5 about 20 to 125. The ends of the data
                // are left to the whole-voice test below.
                for (const std::int64_t i : {1040, 1100, 1201, 1250})
                {
                    const double pos = (static_cast<double>(i) - c.start) * c.pitch;
                    double l = 0.0, r = 0.0;
                    renderSampleVoice(v, i, l, r);
                    EXPECT_NEAR(l, direct(x, pos, std::max(c.pitch, 1.0)), c.tolerance)
                        << c.name << " " << i;
                    // Mono data yields its value in `l` alone; copying it to the right side is up
                    // to the caller.
                    EXPECT_EQ(r, 0.0);
                }
            }
        });
    // The unity read is the data through the kernel, not the raw data.
    NqVoice v;
    startVoice(v, sampleParams(&data, 1000.0, 0.0, 1.0), 1, 1);
    double l = 0.0, r = 0.0;
    renderSampleVoice(v, 1100, l, r);
    // Engine sample 1100 reads data position 100 exactly, yet the result must differ from x[100].
    // A shortcut that copies samples at unity pitch would fail here.
    EXPECT_GT(std::fabs(l - x[100]), 1e-3);

    // Each phase row sums to 1.
    for (const int row : {0, 1, 256, 511, 512})
    {
        // Row r belongs to the fraction r / 512. Row 512 stands for a fraction of 1 and is needed
        // as the upper neighbour when interpolating from row 511.
        double sum = 0.0;
        for (int k = 0; k < kSampleKernelTaps; ++k)
            sum += samplePhaseRow(row)[k];
        EXPECT_NEAR(sum, 1.0, 1e-6) << row;
    }
}

// A slow sine passes the kernel almost unchanged, so a start at 3.25 must give the sine delayed by
// exactly 3.25 samples. This checks the sign of the fractional offset against a known formula
// rather than against the kernel.
TEST(SampleVoice, QuarterSampleStartShiftsABandLimitedSignal)
{
    std::vector<float> x(2000);
    for (std::size_t j = 0; j < x.size(); ++j)
        x[j] = static_cast<float>(std::sin(0.05 * static_cast<double>(j)));
    const NqSampleData data = makeData(x);
    NqVoice v;
    startVoice(v, sampleParams(&data, 3.25, 0.0, 1.0), 1, 1);
    for (const std::int64_t i : {500, 777, 1003})
    {
        double l = 0.0, r = 0.0;
        renderSampleVoice(v, i, l, r);
        EXPECT_NEAR(l, std::sin(0.05 * (static_cast<double>(i) - 3.25)), 2e-3) << i;
    }
}

// Renders a layer-0 voice through the engine's voice loop; right null for a mono bus.
struct Rendered
{
    // Indexed by engine sample, since rendering starts at 0. On a mono bus `right` keeps its
    // zeros.
    std::vector<double> left, right;
};
// The voice pool is prepared and reset before the voice is allocated, and a single render call
// covers the whole length.
Rendered renderVoice(const VoiceStartParams& p, std::int32_t length, bool stereoBus)
{
    auto voices = std::make_unique<NqVoices>();
    voices->prepare(kRate);
    voices->reset();
    voices->allocateVoice(0, p, 1);
    Rendered out{std::vector<double>(static_cast<std::size_t>(length), 0.0),
                 std::vector<double>(static_cast<std::size_t>(length), 0.0)};
    voices->render(0, length, out.left.data(), stereoBus ? out.right.data() : nullptr);
    return out;
}

TEST(SampleVoice, BlockRenderMatchesThePerSampleValueWithPanBalanceAndTheMonoSum)
{
    const std::vector<float> xl = noise(700, 2);
    const std::vector<float> xr = noise(700, 3);
    const NqSampleData mono = makeData(xl);
    const NqSampleData stereo = makeData(xl, xr);
    const double s2 = std::numbers::sqrt2;
    struct Case
    {
        const char* name;
        const NqSampleData* data;
        double pan;
        bool stereoBus;
        double pitch;
        // output = a * sampleLeft + b * sampleRight on each side
        double leftFromL, leftFromR, rightFromL, rightFromR;
    };
    // The sqrt(2) factor makes the centre position exactly 1 on both sides. Pan +0.5 gives an
    // angle of 67.5 degrees, so c is about 0.541 and d about 1.307; full right gives 0 and 1.414.
    const double c = std::cos(0.75 * std::numbers::pi / 2.0) * s2; // pan +0.5, mono source
    const double d = std::sin(0.75 * std::numbers::pi / 2.0) * s2;
    // A mono source is panned with constant power, but a stereo source is balanced: the side
    // turned away from is scaled down and the other stays at 1. On a mono bus a stereo source
    // gives the mean of its two channels.
    const Case cases[] = {
        {"mono source, centre", &mono, 0.0, true, 1.0, 1.0, 0.0, 1.0, 0.0},
        {"mono source, pan +0.5", &mono, 0.5, true, 1.0, c, 0.0, d, 0.0},
        {"mono source, full right", &mono, 1.0, true, 2.0, 0.0, 0.0, s2, 0.0},
        {"stereo source, balance +0.5", &stereo, 0.5, true, 1.0, 0.5, 0.0, 0.0, 1.0},
        {"stereo source, balance -1", &stereo, -1.0, true, 0.5, 1.0, 0.0, 0.0, 0.0},
        {"stereo source on a mono bus sums both", &stereo, 0.0, false, 1.0, 0.5, 0.5, 0, 0},
        {"...and ignores pan", &stereo, 1.0, false, 1.0, 0.5, 0.5, 0, 0},
        {"mono source on a mono bus", &mono, -1.0, false, 1.0, 1.0, 0.0, 0, 0},
    };
    forEachKernelLevel(
        [&]
        {
            for (const Case& k : cases)
            {
                VoiceStartParams p = sampleParams(k.data, 100.25, 30.0, k.pitch);
                p.pan = k.pan;
                p.gain = 0.8;
                const Rendered out = renderVoice(p, 1200, k.stereoBus);
                NqVoice v;
                startVoice(v, p, 1, 1);
                // At pitch 2 data position 0 plays at 85.25 and the data runs out near 435, so
                // samples 80 and 700 lie outside the voice and both renderers must be silent
                // there.
                for (const std::int64_t i : {80, 120, 333, 700})
                {
                    double l = 0.0, r = 0.0;
                    renderSampleVoice(v, i, l, r);
                    const auto at = static_cast<std::size_t>(i);
                    // `renderSampleVoice` gives the value before gain and pan, so both are applied
                    // here by hand to predict the block output.
                    EXPECT_NEAR(out.left[at], 0.8 * (k.leftFromL * l + k.leftFromR * r), 1e-5)
                        << k.name << " " << i;
                    if (k.stereoBus)
                    {
                        EXPECT_NEAR(out.right[at], 0.8 * (k.rightFromL * l + k.rightFromR * r),
                                    1e-5)
                            << k.name << " " << i;
                    }
                }
            }
        });
}

// The value of a voice's data read at engine sample i straight from the definitions: the
// normalised kernel (widened above unity) through sincRead, and below unity the phase-table
// taps, interpolated between two rows, summed in double.
double referenceRead(const NqVoice& v, const std::vector<float>& x, std::int64_t i)
{
    const VoiceStartParams& p = v.params;
    const auto frames = static_cast<std::int64_t>(x.size());
    // The unity branch takes its position from the offsets that `startVoice` stored, so `v` must
    // have been started first. The other branches compute it from the parameters.
    if (v.unityPitch)
        return PalvoroNQ::sincRead(x.data(), frames,
                                   static_cast<double>(i + v.readOffset) + v.fracOffset, 1.0,
                                   samplePlaybackKernel());
    const double pos = (static_cast<double>(i) - p.start) * p.pitch + p.alignOffset;
    if (p.pitch > 1.0)
        return PalvoroNQ::sincRead(x.data(), frames, pos, p.pitch, samplePlaybackKernel());
    const double nf = std::floor(pos);
    const auto n = static_cast<std::int64_t>(nf);
    const double f = pos - nf;
    // For a tiny negative `pos` such as -1e-20, the floor is -1 and `f` rounds to 1.0, which would
    // select row 512 and then read row 513. The limit gives row 511 with t = 1, which is row 512
    // exactly.
    const int row = std::min(static_cast<int>(f * 512.0), 511);
    const auto t = static_cast<float>(f * 512.0 - row);
    const float* a = samplePhaseRow(row);
    const float* b = samplePhaseRow(row + 1);
    double acc = 0.0;
    for (int k = 0; k < kSampleKernelTaps; ++k)
    {
        // Tap 15 sits on frame n, the one at or just before the read position: with n = 100 the
        // first tap reads frame 85. Taps beyond either end add nothing.
        const std::int64_t j = n - 15 + k;
        if (j >= 0 && j < frames)
            acc += static_cast<double>(a[k] + (b[k] - a[k]) * t) * x[static_cast<std::size_t>(j)];
    }
    return acc;
}

TEST(SampleVoice, EveryPitchModeAndKernelFormMatchesTheReferenceReadOverTheWholeVoice)
{
    // Full-scale noise, so that any change of the kernel's weights shows; the voice runs over
    // both ends of the data, where taps meet silence.
    const std::vector<float> xl = noise(900, 4);
    const std::vector<float> xr = noise(900, 5);
    const NqSampleData stereo = makeData(xl, xr);
    const NqSampleData mono = makeData(xl);
    // Tune in semitones; +-0.1 is a hit detuned by Humanise Pitch.
    const double tunes[] = {-24.0, -12.0, -7.0, -1.0, -0.1, 0.0, 0.1,
                            0.5,   1.0,   7.0,  12.0, 19.0, 24.0};
    forEachKernelLevel(
        [&]
        {
            for (const double tune : tunes)
                for (const NqSampleData* data : {&stereo, &mono})
                {
                    const double pitch = std::exp2(tune / 12.0);
                    VoiceStartParams p = sampleParams(data, 300.37, 41.6, pitch);
                    NqVoice v;
                    startVoice(v, p, 1, 1);
                    // The 40 extra samples check that the voice falls silent at its end. The
                    // lowest tune, at pitch 0.25, still starts near sample 134, so the silence
                    // before the start is covered too.
                    const auto length = static_cast<std::int32_t>(v.endSample + 40);
                    const Rendered out = renderVoice(p, length, true);
                    const bool two = data == &stereo;
                    // Keeping the largest error gives one check per tune and source instead of
                    // thousands of them.
                    double worst = 0.0;
                    for (std::int64_t i = 0; i < length; ++i)
                    {
                        const auto at = static_cast<std::size_t>(i);
                        double wantL = 0.0, wantR = 0.0;
                        if (i >= v.firstSample && i < v.endSample)
                        {
                            wantL = referenceRead(v, xl, i);
                            wantR = two ? referenceRead(v, xr, i) : wantL;
                        }
                        double l = 0.0, r = 0.0;
                        renderSampleVoice(v, i, l, r);
                        // A centred mono source has gain 1 on both sides, so the per-sample value
                        // is copied across to compare with the block output's right channel.
                        if (!two)
                            r = l;
                        for (const double got : {out.left[at], l})
                            worst = std::max(worst, std::fabs(got - wantL));
                        for (const double got : {out.right[at], r})
                            worst = std::max(worst, std::fabs(got - wantR));
                    }
                    // This bound is far tighter than the 2e-4 used above for pitch 0.5, because
                    // the reference interpolates the same phase rows instead of evaluating the
                    // kernel exactly.
                    EXPECT_LT(worst, 1e-6)
                        << "at tune " << tune << (two ? " stereo" : " mono") << " pitch " << pitch;
                }
        });
}

TEST(SampleVoice, EnvelopeStartsWithTheDataNotTheAlignedOnset)
{
    const NqSampleData data = makeData(std::vector<float>(2000, 0.5f));
    VoiceStartParams p = sampleParams(&data, 1000.0, 200.0, 2.0);
    p.attack = 400.0 / kRate; // 400 output samples at pitch 1
    NqVoice v;
    startVoice(v, p, 1, 1);
    // Data position 0 plays at 900 (the aligned onset at 1000 minus 200 / pitch), and the
    // envelope's clock starts there: the attack ends at 1300, not at 1400.
    double before = 0.0, after = 0.0, r = 0.0;
    // Samples 1299 and 1350 read data positions 798 and 900, deep inside the constant data, so any
    // departure from 0.5 comes from the envelope.
    renderSampleVoice(v, 1299, before, r);
    renderSampleVoice(v, 1350, after, r);
    EXPECT_LT(before, 0.5 * 0.999);
    EXPECT_NEAR(after, 0.5, 1e-3);
}

TEST(SampleVoice, VelocityCrossfadePlaysTwoWeightedVoices)
{
    const NqSampleData data = makeData(std::vector<float>(100, 0.5f));
    // The zones and the kit hold plain pointers to these locals, which must outlive the voices
    // triggered from them. The differing gains of 1.0 and 0.5 tell the two zones apart in the
    // results.
    NqZoneSample lower{&data, 1.0, 0.0};
    NqZoneSample upper{&data, 0.5, 0.0};
    const NqZoneView zones[] = {{1, 64, &lower, 1}, {65, 127, &upper, 1}};
    NqKitView kit;
    kit.generation = 3;
    kit.slots[0].playable = true;
    kit.slots[0].zones = zones;
    kit.slots[0].zoneCount = 2;
    kit.slots[0].velocityCrossfade = 8.0;

    NqSettings s;
    // With the other layers off and the velocity range and humanising at zero, the voice gains
    // come from the zone gain and the cross-fade alone.
    for (auto& layer : s.layers)
        layer.enabled = false;
    s.layers[0].enabled = true;
    s.layers[0].source = kNqSourceSample;
    s.layers[0].levelDb = 0.0;
    s.layers[0].velRangeDb = 0.0;
    s.humaniseLevelDb = s.humaniseTimeMs = s.humanisePitchCents = 0.0;
    VoiceTriggerContext context;
    context.settings = &s;
    context.sampleRate = kRate;
    context.kit = &kit;
    context.kitGeneration = 3;

    // The zones meet at 64.5, where both play at equal power: cos(45°) = 0.707 for the lower and
    // 0.5 * 0.707 = 0.354 for the upper. Velocity 69 is 4.5 above that point and past the fade of
    // width 8, so the upper zone plays alone at its own gain.
    for (const double velocity : {64.5, 69.0})
    {
        auto voices = std::make_unique<NqVoices>();
        voices->prepare(kRate);
        voices->reset();
        voices->triggerVoices(context, 100.0, 100, 1.0, velocity, 100, nullptr);
        std::vector<double> gains;
        // Gains are gathered in voice order, and the checks below rely on the lower zone taking
        // the earlier voice.
        for (int i = 0; i < kNqVoicesPerLayer; ++i)
            if (voices->voice(0, i).active)
                gains.push_back(voices->voice(0, i).params.gain);
        if (velocity == 64.5)
        {
            ASSERT_EQ(gains.size(), 2u);
            EXPECT_NEAR(gains[0], std::cos(std::numbers::pi / 4.0), 1e-9);
            EXPECT_NEAR(gains[1], 0.5 * std::sin(std::numbers::pi / 4.0), 1e-9);
        }
        else
        {
            ASSERT_EQ(gains.size(), 1u);
            EXPECT_NEAR(gains[0], 0.5, 1e-9);
        }
    }
}

} // namespace
