// The render tool's presets: the listing, a preset by name, by its last part or as a file, with
// --set on top, and the refusals; the built tool run on files made here.
#include "support/RenderTool.h"
#include "support/preset_fixtures.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

using namespace presettest;

namespace
{

using rendertool::Result;

Result runTool(const fs::path& scratch, std::vector<std::string> args)
{
    return rendertool::run(std::move(args), scratch / "tool");
}

constexpr int kRate = 48000;

// A mono kick-like track: a decaying 60 Hz burst every half second, first at 0.25 s.
std::vector<float> kickTrack(double seconds)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate), 0.0f);
    for (double at = 0.25; at + 0.2 < seconds; at += 0.5)
        for (int i = 0; i < kRate / 5; ++i)
            out[static_cast<std::size_t>(at * kRate) + static_cast<std::size_t>(i)] =
                static_cast<float>(0.8 * std::exp(-i / 2400.0) *
                                   std::sin(2 * M_PI * 60 * i / kRate));
    return out;
}

void writeMono(const fs::path& path, const std::vector<float>& samples)
{
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

std::vector<float> readMono(const fs::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels != 1)
        return {};
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

class RenderPresets : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(PALVORO_RENDER_PATH)) << PALVORO_RENDER_PATH << " is not built";
        input = (profile.root / "in.wav").string();
        writeMono(input, kickTrack(2.0));
    }

    std::string out(const std::string& name) const { return (profile.root / name).string(); }
    int noteCount(const std::string& csv) const
    {
        return static_cast<int>(lines(fileText(csv)).size()) - 1; // minus the header
    }

    ScratchProfile profile;
    std::string input;
};

TEST_F(RenderPresets, AFreshProfileListsTheElevenFactoryPresets)
{
    const Result r = runTool(profile.root, {"--list-presets"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{"Kick/Click Only", "Kick/Deep Sub", "Kick/Drum Gate",
                                        "Kick/Replace", "Kick/Sub + Click", "Snare/Crack",
                                        "Snare/Drum Gate", "Snare/Fat Body", "Toms/Drum Gate",
                                        "Toms/Tone Reinforce", "Utility/MIDI Only"}));
    const Result help = runTool(profile.root, {"--help"});
    EXPECT_NE(help.out.find("--preset NAME|FILE"), std::string::npos);
    EXPECT_NE(help.out.find("--list-presets"), std::string::npos);
}

TEST_F(RenderPresets, MidiOnlyGivesNotesAndTheInputUnchangedUntilASetSwitchesThemOff)
{
    const Result r = runTool(
        profile.root, {"--preset", "MIDI Only", "--notes", out("n.csv"), input, out("o.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(noteCount(out("n.csv")), 4);
    const std::vector<float> in = readMono(input), rendered = readMono(out("o.wav"));
    ASSERT_EQ(rendered.size(), in.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(rendered[i] - in[i])));
    EXPECT_LT(worst, 1e-6);

    const Result off =
        runTool(profile.root, {"--preset", "Utility/MIDI Only", "--set", "MIDI Out=Off", "--notes",
                               out("n2.csv"), input, out("o2.wav")});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(noteCount(out("n2.csv")), 0);
}

TEST_F(RenderPresets, NamesThatFitNoneOrSeveralAndFilesThatApplyNothingAreRefused)
{
    writeText(profile.root / "empty.palvoronqpreset", "# PalvoroNQ preset\n2=1\n");
    struct Case
    {
        const char* name;
        std::string preset;
        const char* message;
    };
    const Case cases[] = {
        {"three fit", "Drum Gate", "Kick/Drum Gate, Snare/Drum Gate, Toms/Drum Gate"},
        {"unknown", "Nothing Like It", "unknown preset"},
        {"missing file", out("gone.palvoronqpreset"), "no preset file"},
        {"applies nothing", out("empty.palvoronqpreset"), "applies nothing"},
    };
    for (const Case& c : cases)
    {
        const Result r = runTool(profile.root, {"--preset", c.preset, input, out("x.wav")});
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(lines(r.err).size(), 1u) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(out("x.wav"))) << c.name;
    }
}

double rms(const std::vector<float>& samples)
{
    double sum = 0.0;
    for (const float v : samples)
        sum += static_cast<double>(v) * v;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST_F(RenderPresets, APresetFileWithASingleSampleKitLineRendersThatSample)
{
    std::vector<float> tone(static_cast<std::size_t>(kRate / 20));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] =
            static_cast<float>(0.5 * std::sin(2 * M_PI * 2000.0 * static_cast<double>(i) / kRate));
    fs::create_directories(profile.documents() / "samples");
    writeMono(profile.documents() / "samples" / "Tom C#2.wav", tone);
    // Replace the drum by layer A as a Sample layer, every other layer off.
    const std::string values = "# PalvoroNQ preset\n200=1\n1000=1\n1001=0\n1064=0\n";
    writeText(profile.root / "With Sample.palvoronqpreset",
              values + "kit.A=samples/Tom C#2.wav|\n");
    writeText(profile.root / "Without.palvoronqpreset", values);

    const Result with = runTool(
        profile.root, {"--preset", out("With Sample.palvoronqpreset"), input, out("with.wav")});
    ASSERT_EQ(with.status, 0) << with.err;
    const Result without = runTool(
        profile.root, {"--preset", out("Without.palvoronqpreset"), input, out("without.wav")});
    ASSERT_EQ(without.status, 0) << without.err;

    const std::vector<float> played = readMono(out("with.wav"));
    EXPECT_LT(rms(readMono(out("without.wav"))), 1e-4);
    EXPECT_GT(rms(played), 0.02);
    // Each of the four hits plays the sample: its first 50 ms after a hit carry the tone.
    for (const double at : {0.25, 0.75, 1.25, 1.75})
    {
        const auto from = static_cast<std::ptrdiff_t>(at * kRate);
        EXPECT_GT(
            rms(std::vector<float>(played.begin() + from, played.begin() + from + kRate / 20)),
            0.05)
            << at;
    }
}

// The level of one frequency in a stretch of samples (a single-bin DFT), as an amplitude.
double toneLevel(const std::vector<float>& samples, std::size_t from, std::size_t count, double hz)
{
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < count && from + i < samples.size(); ++i)
    {
        const double phase = 2 * M_PI * hz * static_cast<double>(i) / kRate;
        re += samples[from + i] * std::cos(phase);
        im += samples[from + i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(count);
}

std::vector<float> sine(double hz, double seconds)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
    return out;
}

TEST_F(RenderPresets, ASampleOptionChangesOneSlotOfThePresetAndSwitchesItsLayerOn)
{
    fs::create_directories(profile.documents() / "samples");
    writeMono(profile.documents() / "samples" / "high.wav", sine(2000.0, 0.05));
    writeMono(profile.root / "low.wav", sine(500.0, 0.05));
    // Layer A plays "high.wav"; the preset switches layer B off (with B's envelope open).
    writeText(profile.root / "Two.palvoronqpreset",
              "200=1\n1000=1\n1001=0\n1064=0\n1070=1\n1071=1\nkit.A=samples/high.wav|\n");
    const Result r = runTool(profile.root, {"--preset", out("Two.palvoronqpreset"), "--sample",
                                            "B=" + out("low.wav"), input, out("two.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> played = readMono(out("two.wav"));
    const auto hit = static_cast<std::size_t>(0.75 * kRate);
    EXPECT_GT(toneLevel(played, hit, kRate / 25, 2000.0), 0.02); // the preset's slot A
    EXPECT_GT(toneLevel(played, hit, kRate / 25, 500.0), 0.02);  // --sample's slot B
}

} // namespace
