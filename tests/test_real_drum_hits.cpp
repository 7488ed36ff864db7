// Detection and onsets on recorded drums: short cuts of real samples (support/real-drums, see
// the README there for their kits and licences) placed as a drummer plays them, through the
// engine with its default settings.
#include "engine/NqEngine.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr double kFs = 44100.0; // the samples' own rate

using Signal = std::vector<float>;

Signal readFixture(const std::string& name)
{
    const std::string path = std::string(PALVORO_TEST_SOURCE_DIR) + "/support/real-drums/" + name;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr || info.channels != 1 || info.samplerate != static_cast<int>(kFs))
    {
        if (f != nullptr)
            sf_close(f);
        ADD_FAILURE() << "cannot read the fixture " << path;
        return {};
    }
    Signal x(static_cast<std::size_t>(info.frames));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    return x;
}

struct Stroke
{
    const Signal* sample;
    double ms;     // where the sample starts
    double gainDb; // relative to the fixture (which peaks at -1 dBFS)
};

Signal play(const std::vector<Stroke>& strokes, double totalMs)
{
    Signal x(static_cast<std::size_t>(totalMs * kFs / 1000.0), 0.0f);
    for (const Stroke& s : strokes)
    {
        const auto at = static_cast<std::size_t>(std::llround(s.ms * kFs / 1000.0));
        const double g = std::pow(10.0, s.gainDb / 20.0);
        for (std::size_t i = 0; i < s.sample->size() && at + i < x.size(); ++i)
            x[at + i] += static_cast<float>(g * (*s.sample)[i]);
    }
    return x;
}

// The accepted hits' onsets in ms, with the engine's defaults (Lookahead 10 ms).
std::vector<double> acceptedOnsets(const Signal& x)
{
    auto e = std::make_unique<NqEngine>();
    constexpr int32_t kBlock = 256;
    e->prepare(kFs, kBlock);
    e->setSettings(NqSettings{}, 0);
    e->setEditorOpen(true);
    Signal out(x.size(), 0.0f);
    NqMidiEventBuffer midi;
    for (std::size_t pos = 0; pos < x.size(); pos += kBlock)
    {
        const auto n = static_cast<int32_t>(std::min<std::size_t>(kBlock, x.size() - pos));
        const float* in[2] = {x.data() + pos, nullptr};
        float* o[2] = {out.data() + pos, nullptr};
        e->process(in, o, 1, nullptr, 0, n, NqTransport{}, midi);
    }
    std::vector<double> onsets; // a few hits: the recent-hit list holds them all
    for (int32_t i = 0; i < e->recentHitCount(); ++i)
    {
        const HitRecord& h = e->recentHit(i);
        if ((h.flags & kHitAccepted) != 0)
            onsets.push_back((static_cast<double>(h.onset) + h.onsetFraction) * 1000.0 / kFs);
    }
    return onsets;
}

TEST(RealDrumHits, AKickWhoseBodySwellsIsOneHit)
{
    // This kick's body grows for 20 ms after its attack, each half-cycle up to 6 dB above the
    // one before: more than 5.5 dB above what it reached in its first 10 ms.
    const Signal kick = readFixture("varibreaks-kick-1.wav");
    for (double gainDb : {0.0, -4.0, -8.0, -12.0, -16.0})
    {
        SCOPED_TRACE(gainDb);
        const std::vector<double> onsets = acceptedOnsets(play({{&kick, 100.0, gainDb}}, 500.0));
        ASSERT_EQ(onsets.size(), 1u);
        EXPECT_NEAR(onsets[0], 100.0, 1.0);
    }
}

TEST(RealDrumHits, AClearlyLouderNewHitStillRetriggersEarly)
{
    // Flams inside the retrigger time. The main stroke's first 2 ms are buried under the grace
    // note's ringing, so its onset is where it comes out of it.
    const Signal slap = readFixture("circafrique-djembe-1-slap.wav");
    struct Case
    {
        const char* name;
        double graceDb, gapMs;
    } cases[] = {
        {"grace note 14 dB down, 25 ms ahead", -14.0, 25.0},
        {"grace note 10 dB down, 15 ms ahead", -10.0, 15.0},
        {"grace note 20 dB down, 35 ms ahead", -20.0, 35.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<double> onsets =
            acceptedOnsets(play({{&slap, 100.0, c.graceDb}, {&slap, 100.0 + c.gapMs, 0.0}}, 600.0));
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[0], 100.0, 1.0);
        EXPECT_NEAR(onsets[1], 100.0 + c.gapMs, 2.5);
    }
}

TEST(RealDrumHits, AHitInsideALoudKicksTailStartsOnItsOwnRise)
{
    // A medium kick, 12 dB over the ringing of a loud one 80 to 160 ms before it (sooner, the
    // adaptive mask holds it). At 80 ms there is no quiet stretch before it; its first
    // millisecond hides in the ringing.
    const Signal loud = readFixture("millo-multilayered-3-kick-4.wav");
    const Signal medium = readFixture("millo-multilayered-3-kick-2.wav");
    struct Case
    {
        double gapMs, toleranceMs;
    } cases[] = {{80.0, 1.5}, {120.0, 0.5}, {160.0, 0.5}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.gapMs);
        const std::vector<double> onsets = acceptedOnsets(
            play({{&loud, 100.0, -1.0}, {&medium, 100.0 + c.gapMs, -11.0}}, 600.0));
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_NEAR(onsets[0], 100.0, 0.5);
        EXPECT_NEAR(onsets[1], 100.0 + c.gapMs, c.toleranceMs);
    }
}

} // namespace
