// The render tool's kit options, run as scripts run it: a sample replacing the demo's kicks,
// kit-state files, and the command lines it refuses.
#include "support/KitFixtures.h"
#include "support/RenderTool.h"

#include "model/KitState.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace
{

using namespace kitfixtures;

using rendertool::Result;

// GoogleTest builds a new fixture object for each test, so a test has its own profile and work
// folder, and files written by one are not seen by the next.
class RenderKit : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a tool that was not built
        // gives this one message instead of a failure at each later check.
        ASSERT_TRUE(fs::exists(PALVORO_RENDER_PATH)) << PALVORO_RENDER_PATH << " is not built";
        dir = profile.root() / "work";
        fs::create_directories(dir);
        // A sharp kick: silence, then a decaying 70 Hz burst that starts at full level.
        std::vector<float> kick(9600, 0.0f);
        // The burst starts at frame 200, about 4.2 ms in, and a cosine starts at its peak, so that
        // frame already holds 0.7. A copy lined up by the file's start instead of its attack would
        // come 200 frames late, well past the 48 the onset test allows.
        for (std::size_t i = 200; i < kick.size(); ++i)
        {
            const double t = static_cast<double>(i - 200) / 48000.0;
            kick[i] = static_cast<float>(0.7 * std::exp(-t / 0.04) *
                                         std::cos(2.0 * 3.14159265358979 * 70.0 * t));
        }
        writeFile(dir / "kick.wav", wavFile({kick}, 48000, 24));
    }

    Result run(std::vector<std::string> args)
    {
        return rendertool::run(std::move(args), profile.root() / "tool");
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    TempProfile profile;
    // Empty until SetUp fills it, so path() gives usable names only from then on.
    fs::path dir;
};

// Returns the first channel only, and an empty vector when the file does not open, so callers have
// to check for that themselves.
std::vector<float> readMono(const std::string& path)
{
    // libsndfile wants the format field zero when a file is opened for reading; the braces clear
    // it.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> samples;
    if (file == nullptr)
        return samples;
    // sf_readf_float counts in frames but writes one value per channel, so the buffer needs frames
    // times channels.
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    for (std::size_t f = 0; f < static_cast<std::size_t>(info.frames); ++f)
        samples.push_back(interleaved[f * static_cast<std::size_t>(info.channels)]);
    return samples;
}

// Longer than the tool's file reads and writes, in blocks that do not divide them: every frame
// comes back where it went in, behind the latency when it is not compensated.
TEST_F(RenderKit, StreamedFilesKeepEveryFrameAcrossReadsAndWrites)
{
    // 200001 is 400 blocks of 500 and one frame more, so the last block is a single frame.
    const std::size_t frames = 200001;
    std::vector<float> interleaved(frames * 2);
    // A fixed seed with wrapping 32-bit arithmetic gives the same noise on every run. In noise,
    // neighbouring values differ, so a dropped or moved frame shows up as mismatches, where
    // silence or a steady tone could hide it.
    std::uint32_t state = 99;
    for (float& v : interleaved)
    {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits, 0 to 16777215, fit a float exactly. Divided by 8388608 and less 1
        // they span -1 to just under 1, halved to -0.5 to just under 0.5.
        v = 0.5f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    // Float samples are stored without rounding to integer steps, which is what lets the
    // comparison below be as tight as 1e-6.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path("long.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
    for (const bool compensate : {true, false})
    {
        std::vector<std::string> args = {"--block", "500"};
        for (const char* layer : {"A", "B", "C", "D"})
            args.insert(args.end(), {"--set", std::string(layer) + " Enabled=Off"});
        if (!compensate)
            args.push_back("--no-compensate");
        args.insert(args.end(), {path("long.wav"), path("long-out.wav")});
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        long long latency = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("latency: "), "latency: %lld", &latency),
                  1);
        SF_INFO outInfo{};
        SNDFILE* out = sf_open(path("long-out.wav").c_str(), SFM_READ, &outInfo);
        ASSERT_NE(out, nullptr);
        // The length is the same in both passes: without compensation the output starts with the
        // latency's silence and the input's last frames drop off the end.
        ASSERT_EQ(outInfo.frames, static_cast<sf_count_t>(frames));
        std::vector<float> got(frames * 2);
        sf_readf_float(out, got.data(), outInfo.frames);
        sf_close(out);
        // The shift counts interleaved values, two to a frame: a latency of 64 frames would move
        // everything by 128 values.
        const long long shift = compensate ? 0 : 2 * latency;
        // Mismatches are counted and checked once, as a check per value could print up to 400002
        // failures for a single misplaced frame.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
        {
            // Signed, because the first values of the delayed pass come from before the input's
            // start; for those, silence is expected.
            const long long from = static_cast<long long>(i) - shift;
            const float expected = from < 0 ? 0.0f : interleaved[static_cast<std::size_t>(from)];
            wrong += std::fabs(got[i] - expected) > 1e-6f ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << (compensate ? "compensated" : "not compensated");
    }
}

TEST_F(RenderKit, SampleReplacesTheDemoKicksOnTheirOnsets)
{
    const Result r = run({"--demo", "8", "--demo-truth", path("truth.csv"), "--set", "Mode=Replace",
                          "--set", "A Enabled=Off", "--set", "B Enabled=Off", "--set",
                          "C Vel Range=0", "--sample", "C=" + path("kick.wav"), path("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> out = readMono(path("out.wav"));
    ASSERT_FALSE(out.empty());

    std::istringstream truth(readText(path("truth.csv")));
    std::string line;
    std::getline(truth, line); // header
    int kicks = 0;
    // End of the last kick's search window. The next search starts no earlier, so one copy cannot
    // answer for two close kicks: with kicks at 48000 and 48700 the second search runs from 48480,
    // not 48220.
    std::size_t covered = 0;
    while (std::getline(truth, line))
    {
        double time = 0.0, level = 0.0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf", &time, &level), 2) << line;
        // Seconds to frames at 48 kHz, rounded so that a time printed slightly low does not land
        // one frame early.
        const auto at = static_cast<std::int64_t>(std::llround(time * 48000.0));
        // The copy's attack: the first sample past a tenth of its level near the kick.
        std::int64_t onset = -1;
        // The search covers 10 ms either side of the kick, wider than the 1 ms accepted below, so
        // a copy that is somewhat off is reported with its kick's time rather than as absent.
        for (std::int64_t i = std::max<std::int64_t>(at - 480, static_cast<std::int64_t>(covered));
             i < at + 480 && i < static_cast<std::int64_t>(out.size()); ++i)
            if (std::fabs(out[static_cast<std::size_t>(i)]) > 0.05f)
            {
                onset = i;
                break;
            }
        ASSERT_GE(onset, 0) << "no copy near " << time;
        EXPECT_LE(std::llabs(onset - at), 48) << "kick at " << time;
        covered = static_cast<std::size_t>(at + 480);
        ++kicks;
    }
    // Without this, a truth file holding only its header would pass, as the loop would check
    // nothing.
    EXPECT_GT(kicks, 8);
    // Nothing of the original track (its snare bleed) is left between the copies.
    EXPECT_LT(std::fabs(out[static_cast<std::size_t>(0.1 * 48000)]), 1e-6f);
}

TEST_F(RenderKit, KitStateSlotsPlayAndASampleReplacesItsLayer)
{
    PalvoroNQ::KitState kit;
    // Index 1 is layer B and index 2 layer C. B names a file that is never written and C the
    // fixture's kick, so only B can fail to load.
    kit[1].present = true;
    kit[1].zones.push_back(PalvoroNQ::KitZone{1, 127, {{path("missing.wav"), "", 0, 0.0}}});
    kit[2] = kit[1];
    kit[2].zones[0].samples[0].file = path("kick.wav");
    writeText(dir / "kit.json", PalvoroNQ::serializeKitState(kit));
    // The output path is left out, since each run appends its own as the last argument.
    const std::vector<std::string> common = {
        "--demo",        "3",     "--set",        "Mode=Replace", "--set",
        "A Enabled=Off", "--set", "C Enabled=On", "--kit-state",  path("kit.json")};

    std::vector<std::string> missing = common;
    missing.push_back(path("a.wav"));
    const Result failed = run(missing);
    EXPECT_EQ(failed.status, 2);
    EXPECT_NE(failed.err.find("layer B"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("missing.wav"), std::string::npos) << failed.err;
    EXPECT_FALSE(fs::exists(path("a.wav")));

    std::vector<std::string> replaced = common;
    // The sample takes the place of B's missing file, so the kit state that was just refused now
    // renders. The layer letter is lower case here and upper case in the other tests; both have to
    // work.
    replaced.insert(replaced.end(), {"--sample", "b=" + path("kick.wav"), path("b.wav")});
    const Result ok = run(replaced);
    ASSERT_EQ(ok.status, 0) << ok.err;
    float peak = 0.0f;
    for (float v : readMono(path("b.wav")))
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.3f); // layers B and C both play the kick
}

// A restored state's kit is loaded before the first block, as the kit options' is: at offline
// speed the loader's moment would otherwise cost the first seconds of hits their sample.
TEST_F(RenderKit, ALoadedStatesKitPlaysFromTheFirstSample)
{
    // The second run repeats only the demo length, so the mode, the layer switches and the sample
    // must all come back from the saved state.
    const Result saved = run({"--demo", "6", "--set", "Mode=Replace", "--set", "A Enabled=Off",
                              "--set", "B Enabled=Off", "--sample", "C=" + path("kick.wav"),
                              "--save-state", path("state.vstpreset"), path("first.wav")});
    ASSERT_EQ(saved.status, 0) << saved.err;
    const Result loaded =
        run({"--demo", "6", "--load-state", path("state.vstpreset"), path("again.wav")});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const std::vector<float> first = readMono(path("first.wav"));
    const std::vector<float> again = readMono(path("again.wav"));
    // Fatal on purpose: the loop below indexes both vectors by the first one's size.
    ASSERT_EQ(first.size(), again.size());
    std::size_t differing = 0, firstDifference = first.size();
    for (std::size_t i = 0; i < first.size(); ++i)
        if (first[i] != again[i])
        {
            firstDifference = std::min(firstDifference, i);
            ++differing;
        }
    EXPECT_EQ(differing, 0u) << "from sample " << firstDifference;
    // Comparing the files also covers the header and any channel readMono leaves out. EXPECT_TRUE
    // keeps a failure from printing both files.
    EXPECT_TRUE(readText(path("first.wav")) == readText(path("again.wav"))) << "byte for byte";

    // The state's sample gone: the render is refused as for a --sample that does not load.
    fs::rename(path("kick.wav"), path("moved.wav"));
    // The state file is unchanged from the run that worked; only the sample it refers to has
    // moved.
    const Result missing =
        run({"--demo", "6", "--load-state", path("state.vstpreset"), path("none.wav")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("layer C"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(path("none.wav")));
}

TEST_F(RenderKit, RefusedKitOptionsAreOneLineExitTwoAndNoOutput)
{
    std::vector<float> quiet(4800, 0.1f);
    // Written as 16-bit, then relabelled in the header. Both fields are two bytes, low byte first,
    // and their high bytes are already zero, so changing one byte of each is enough.
    Bytes eightBit = wavFile({quiet}, 48000, 16);
    eightBit[34] = 8; // bits per sample
    eightBit[32] = 1; // block align
    writeFile(dir / "eight.wav", eightBit);
    writeText(dir / "broken.json", "{\"layers\": [");
    // Well-formed JSON, unlike the file above, so it has to be refused for its version and not its
    // syntax.
    writeText(dir / "newer.json", "{\"version\": 2}");
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    // A malformed argument must be answered with the option's name, an unusable file with the
    // file's name.
    const Case cases[] = {
        {"missing sample file", {"--sample", "A=" + path("nothing.wav")}, "nothing.wav"},
        {"8-bit WAV", {"--sample", "A=" + path("eight.wav")}, "eight.wav"},
        {"layer E", {"--sample", "E=" + path("kick.wav")}, "--sample"},
        {"no file", {"--sample", "A="}, "--sample"},
        {"kit state that does not parse", {"--kit-state", path("broken.json")}, "broken.json"},
        {"kit state of a later version", {"--kit-state", path("newer.json")}, "newer.json"},
        {"missing kit state", {"--kit-state", path("none.json")}, "none.json"},
    };
    for (const Case& c : cases)
    {
        // The demo input and the output path make a complete command line, leaving the case's own
        // arguments as the only reason to refuse it.
        std::vector<std::string> args = {"--demo", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(path("out.wav"));
        const Result r = run(args);
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        // The cases share one output path that is not cleared between them, so a file left by one
        // case fails the later ones too; look at the first failure.
        EXPECT_FALSE(fs::exists(path("out.wav"))) << c.name;
    }
}

} // namespace
