// The render tool's learn and state options on the built tool: a learned render kept in a state
// file renders the same again from it, marks that give a bleed component, what the learned model
// does to the synthetic track's bleed, real kicks learned with and without marks and struck in
// their own tails, and the refused inputs.
#include "support/RenderTool.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

using rendertool::Result;
const auto slurp = rendertool::fileContents;

void writeMono(const std::string& path, int rate, const std::vector<float>& x)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_float(file, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(file);
}

// A real-drum clip of tests/support (16-bit mono, 44.1 kHz).
std::vector<float> supportClip(const std::string& name)
{
    const std::string path = std::string(PALVORO_TEST_SOURCE_DIR) + "/support/" + name;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels != 1 || info.samplerate != 44100)
    {
        ADD_FAILURE() << "cannot read " << path;
        if (file != nullptr)
            sf_close(file);
        return {};
    }
    std::vector<float> x(static_cast<std::size_t>(info.frames));
    sf_readf_float(file, x.data(), info.frames);
    sf_close(file);
    return x;
}

float peakOf(const std::vector<float>& x)
{
    float peak = 0.0f;
    for (const float v : x)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

// A clip as a drum machine plays its sample: from where it comes within 30 dB of its peak,
// without the recording's silence and hiss before the attack.
std::vector<float> fromAttack(std::vector<float> x)
{
    const float floor = peakOf(x) * 0.0316f;
    x.erase(x.begin(),
            std::find_if(x.begin(), x.end(), [floor](float v) { return std::fabs(v) >= floor; }));
    return x;
}

// Adds the clip at `seconds`, scaled by `gainDb` and, when lowPassHz > 0, low-passed by two
// one-pole sections (bleed as a close mic hears it), or when `steep` by two second-order
// Butterworth sections (24 dB per octave: a mic a little farther from the source).
void addClip(std::vector<float>& track, const std::vector<float>& clip, double seconds,
             double gainDb = 0.0, double lowPassHz = 0.0, bool steep = false)
{
    const double rate = 44100.0;
    const auto at = static_cast<std::size_t>(std::lround(seconds * rate));
    if (track.size() < at + clip.size())
        track.resize(at + clip.size(), 0.0f);
    const double g = std::pow(10.0, gainDb / 20.0);
    if (steep && lowPassHz > 0.0)
    {
        const double w0 = 2.0 * std::numbers::pi * lowPassHz / rate;
        const double alpha = std::sin(w0) / std::numbers::sqrt2, a0 = 1.0 + alpha;
        const double b0 = (1.0 - std::cos(w0)) / 2.0 / a0, b1 = 2.0 * b0,
                     a1 = -2.0 * std::cos(w0) / a0, a2 = (1.0 - alpha) / a0;
        std::vector<double> y(clip.begin(), clip.end());
        for (int pass = 0; pass < 2; ++pass)
        {
            double z1 = 0.0, z2 = 0.0;
            for (double& v : y)
            {
                const double in = v;
                v = b0 * in + z1;
                z1 = b1 * in - a1 * v + z2;
                z2 = b0 * in - a2 * v;
            }
        }
        for (std::size_t i = 0; i < clip.size(); ++i)
            track[at + i] += static_cast<float>(g * y[i]);
        return;
    }
    const double a = lowPassHz > 0.0 ? std::exp(-2.0 * std::numbers::pi * lowPassHz / rate) : 0.0;
    double z1 = 0.0, z2 = 0.0;
    for (std::size_t i = 0; i < clip.size(); ++i)
    {
        z1 = (1.0 - a) * clip[i] + a * z1;
        z2 = (1.0 - a) * z1 + a * z2;
        track[at + i] += static_cast<float>(g * z2);
    }
}

std::vector<double> noteTimes(const std::string& csv)
{
    std::vector<double> times;
    std::stringstream s(csv);
    std::string line;
    std::getline(s, line);
    while (std::getline(s, line))
        times.push_back(std::stod(line.substr(0, line.find(','))));
    return times;
}

class RenderLearn : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(PALVORO_RENDER_PATH));
        dir = rendertool::makeTempFolder("palvoro-render-learn");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fs::remove_all(dir); }

    Result run(std::vector<std::string> args) { return rendertool::run(std::move(args), dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // The demo track as the plug-in receives it (Bypass passes it through, latency removed),
    // and its kick onsets.
    void demoInput(double seconds)
    {
        const Result r = run({"--demo", std::to_string(seconds), "--demo-truth", path("truth.csv"),
                              "--set", "Bypass=on", path("demo.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // track.wav rendered with the defaults (notes in plain.csv) and after Learn on itself (notes
    // in learned.csv); the learned render's report.
    std::string renderPlainAndLearned()
    {
        const Result plain =
            run({"--notes", path("plain.csv"), path("track.wav"), path("out.wav")});
        EXPECT_EQ(plain.status, 0) << plain.err;
        const Result learned = run({"--learn", path("track.wav"), "--notes", path("learned.csv"),
                                    path("track.wav"), path("out.wav")});
        EXPECT_EQ(learned.status, 0) << learned.err;
        return learned.out;
    }
    // A stroke of the clip at t seconds and db into `track`, its start into `starts`.
    void strike(const std::vector<float>& clip, double t, double db)
    {
        starts.push_back(t);
        addClip(track, clip, t, db);
    }
    // `track` with half a second of silence after it, as track.wav.
    void writeTrack()
    {
        track.resize(track.size() + 22050, 0.0f);
        writeMono(path("track.wav"), 44100, track);
    }

    // track.wav learned without marks and rendered after: the report holds `learned`, and each
    // stroke has one note within `tolerance` of its start, nothing else a note. The report.
    std::string expectLearnedNoteForEachStroke(const std::string& learned, double tolerance)
    {
        const Result r = run({"--learn", path("track.wav"), "--notes", path("notes.csv"),
                              path("track.wav"), path("out.wav")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(learned), std::string::npos) << r.out;
        const std::vector<double> notes = noteTimes(slurp(path("notes.csv")));
        EXPECT_EQ(notes.size(), starts.size()) << "a note for every stroke, none for the rest";
        for (std::size_t i = 0; i < std::min(notes.size(), starts.size()); ++i)
            EXPECT_NEAR(notes[i], starts[i], tolerance) << i;
        return r.out;
    }

    // How many of the strokes have a note in the notes file within 5 ms, each counted once.
    std::size_t found(const char* csv, const std::vector<double>& starts) const
    {
        std::size_t n = 0;
        const std::vector<double> notes = noteTimes(slurp(path(csv)));
        for (const double s : starts)
            n += std::any_of(notes.begin(), notes.end(),
                             [s](double x) { return std::fabs(x - s) <= 0.005; });
        return n;
    }

    fs::path dir;
    std::vector<float> track;
    std::vector<double> starts; // of the strokes, s
};

} // namespace

TEST_F(RenderLearn, LearnedStateRendersTheSameAgainAndRejectsTheBleed)
{
    demoInput(10.0);
    const Result learned = run({"--learn", path("demo.wav"), "--save-state", path("s.vstpreset"),
                                "--notes", path("n1.csv"), path("demo.wav"), path("o1.wav")});
    ASSERT_EQ(learned.status, 0) << learned.err;
    EXPECT_NE(learned.out.find("learn: "), std::string::npos) << learned.out;
    EXPECT_NE(learned.out.find("template learned"), std::string::npos) << learned.out;

    const Result again = run({"--load-state", path("s.vstpreset"), "--notes", path("n2.csv"),
                              path("demo.wav"), path("o2.wav")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(slurp(path("o1.wav")), slurp(path("o2.wav"))) << "sample for sample";

    // Every kick one note within 1 ms of its onset, no bleed hit one; also with the threshold
    // below the bleed, where only the learned score tells them apart.
    const std::vector<double> kicks = noteTimes(slurp(path("truth.csv")));
    ASSERT_GE(kicks.size(), 10u);
    const Result low = run({"--load-state", path("s.vstpreset"), "--set", "Detect Threshold=-45",
                            "--notes", path("n3.csv"), path("demo.wav"), path("o3.wav")});
    ASSERT_EQ(low.status, 0) << low.err;
    const Result unlearned = run({"--set", "Detect Threshold=-45", "--notes", path("n4.csv"),
                                  path("demo.wav"), path("o4.wav")});
    ASSERT_EQ(unlearned.status, 0) << unlearned.err;
    EXPECT_GT(noteTimes(slurp(path("n4.csv"))).size(), kicks.size()) << "the bleed is detected";
    for (const char* file : {"n1.csv", "n3.csv"})
    {
        SCOPED_TRACE(file);
        const std::vector<double> notes = noteTimes(slurp(path(file)));
        ASSERT_EQ(notes.size(), kicks.size());
        for (std::size_t i = 0; i < kicks.size(); ++i)
            EXPECT_NEAR(notes[i], kicks[i], 0.001) << i;
    }
}

TEST_F(RenderLearn, MarksGiveABleedComponent)
{
    // Twenty hits 0.4 s apart: eighteen kicks and two quieter clicks of another sound.
    const int rate = 48000;
    std::vector<float> x(static_cast<std::size_t>(rate * 8.5), 0.0f);
    std::vector<double> bleed;
    for (int h = 0; h < 20; ++h)
    {
        const std::size_t at = static_cast<std::size_t>(rate * (0.2 + 0.4 * h));
        const bool isBleed = h == 6 || h == 13;
        if (isBleed)
            bleed.push_back(static_cast<double>(at) / rate);
        for (std::size_t n = 0; n < static_cast<std::size_t>(rate * 0.3); ++n)
        {
            const double t = static_cast<double>(n) / rate;
            x[at + n] += static_cast<float>(isBleed ? 0.15 * std::exp(-t / 0.01) *
                                                          std::sin(2 * std::numbers::pi * 2500 * t)
                                                    : (0.5 + 0.01 * h) * std::exp(-t / 0.06) *
                                                          std::sin(2 * std::numbers::pi * 60 * t));
        }
    }
    writeMono(path("learn.wav"), rate, x);
    const Result plain = run({"--learn", path("learn.wav"), path("learn.wav"), path("o.wav")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("20 captures"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("(no bleed component)"), std::string::npos) << plain.out;

    std::ofstream marks(path("marks.csv"));
    marks << "time_s,label\n" << bleed[0] + 0.001 << ",bleed\n" << bleed[1] << ",bleed\n5.1,drum\n";
    marks.close();
    const Result marked = run({"--learn", path("learn.wav"), "--learn-marks", path("marks.csv"),
                               path("learn.wav"), path("o.wav")});
    ASSERT_EQ(marked.status, 0) << marked.err;
    EXPECT_NE(marked.out.find("2 bleed (bleed component)"), std::string::npos) << marked.out;
    EXPECT_NE(marked.out.find("unmatched marks 1"), std::string::npos) << marked.out;
}

TEST_F(RenderLearn, RealKickAtEveryStrengthStaysTheDrumAndItsBleedStaysOut)
{
    // Clips of one real kit (tests/support/README.md): its kick's eight velocity layers, soft to
    // hard, and its snare and hi-hat. Learn without marks on each track, then the same track.
    std::vector<std::vector<float>> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(supportClip("pacific-kick-" + std::to_string(layer) + ".wav"));
    const std::vector<float> snare = supportClip("pacific-snare.wav");
    const std::vector<float> hat = supportClip("pacific-hat.wav");
    ASSERT_FALSE(HasFailure());

    struct Case
    {
        const char* name;
        std::vector<float> track;
        std::vector<double> kicks; // sample starts, s
        const char* learned;
        double tolerance; // s; how exact the onsets are is the detector tests' concern
        std::string marks; // a second Learn with these marks learns the same
    };
    // Marked: two soft and two hard strokes as the drum.
    Case soft{"one kick soft to hard, twice",       {}, {}, "16 drum, 0 bleed (no bleed", 0.010,
              "time_s,label\n0.6,drum\n1.0,drum\n3.0,drum\n6.2,drum\n"};
    for (int i = 0; i < 16; ++i)
    {
        soft.kicks.push_back(0.2 + 0.4 * i);
        addClip(soft.track, kick[static_cast<std::size_t>(i % 8)], soft.kicks.back());
    }
    // The harder strokes with the snare 15 dB and the hi-hat 18 dB down, low-passed: the bleed
    // peaks a little below the softest of them. Marked: two strokes as the drum, two snare hits
    // as bleed.
    Case bleed{"kick with snare and hi-hat bleed", {}, {}, "12 drum, 12 bleed (bleed", 0.001,
               "time_s,label\n0.2,drum\n2.7,drum\n1.95,bleed\n3.95,bleed\n"};
    for (int i = 0; i < 12; ++i)
    {
        const double t = 0.2 + 0.5 * i;
        bleed.kicks.push_back(t);
        addClip(bleed.track, kick[static_cast<std::size_t>(4 + i % 4)], t);
        addClip(bleed.track, snare, t + 0.25, -15.0, 2500.0);
        addClip(bleed.track, hat, t + 0.125, -18.0, 2500.0);
        addClip(bleed.track, hat, t + 0.375, -18.0, 2500.0);
    }
    for (Case* k : {&soft, &bleed})
    {
        Case& c = *k;
        c.track.resize(c.track.size() + 22050, 0.0f);
        writeMono(path("track.wav"), 44100, c.track);
        std::ofstream(path("marks.csv")) << c.marks;
        for (const bool marked : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (marked ? ", marked" : ""));
            std::vector<std::string> args = {"--learn", path("track.wav")};
            if (marked)
                args.insert(args.end(), {"--learn-marks", path("marks.csv")});
            args.insert(args.end(),
                        {"--notes", path("notes.csv"), path("track.wav"), path("out.wav")});
            const Result r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(c.learned), std::string::npos) << r.out;
            if (marked)
            {
                EXPECT_NE(r.out.find("unmatched marks 0"), std::string::npos) << r.out;
            }
            // One note for every kick, none for anything else.
            const std::vector<double> notes = noteTimes(slurp(path("notes.csv")));
            ASSERT_EQ(notes.size(), c.kicks.size());
            for (std::size_t i = 0; i < notes.size(); ++i)
                EXPECT_NEAR(notes[i], c.kicks[i], c.tolerance) << i;
        }
    }
}

TEST_F(RenderLearn, RealKickWhoseMiddleStrengthsSoundOtherwiseStaysOneDrum)
{
    // One real kit's kick (tests/support/README.md) in a groove, soft to hard and back: its
    // second and third layers ring with more low end than the rest. Apart in their bands, those
    // lie between the kick's soft and loud strokes without meeting them in level. Learned
    // without marks, they must stay the drum
    // - when its softest strokes sound like its loud ones (its hardest layer, 22 dB down);
    // - with every layer as recorded (the loudest at -2 dBFS, each from its attack on, the fifth
    //   ringing for 400 ms): then the third layer struck 170 ms after the fourth reads 4 dB
    //   louder on that ringing, up to the fourth layer's level.
    std::vector<std::vector<float>> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(supportClip("pacific-kick-" + std::to_string(layer) + ".wav"));
    std::vector<std::vector<float>> recorded = kick;
    recorded[4] = supportClip("pacific-kick-5-long.wav");
    ASSERT_FALSE(HasFailure());
    for (std::vector<float>& x : recorded)
        x = fromAttack(std::move(x));
    const double recordedDb = -2.0 - 20.0 * std::log10(static_cast<double>(peakOf(kick[7])));
    struct Case
    {
        const char* name;
        const std::vector<std::vector<float>>* layers;
        double db;
        std::vector<int> order; // layer indices, soft to hard and back; -1: the hardest, 22 dB down
        int bars;
        const char* learned;
        double tolerance; // s; the softest layer rises slowly: the detector tests' concern
    } const cases[] = {
        {"softest like the loudest", &kick, -8.0, {-1, 1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1}, 4,
         "28 drum, 0 bleed (no bleed component)", 0.005},
        {"every layer as recorded", &recorded, recordedDb,
         {0, 1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0}, 8, "56 drum, 0 bleed (no bleed component)",
         0.010},
    };
    const double s16 = 60.0 / 90.0 / 4.0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        track.clear();
        starts.clear();
        std::size_t n = 0;
        for (int bar = 0; bar < c.bars; ++bar)
            for (const int step : {0, 3, 6, 8, 10, 11, 14})
            {
                const int layer = c.order[n++ % c.order.size()];
                starts.push_back(0.5 + (16 * bar + step) * s16);
                addClip(track, (*c.layers)[static_cast<std::size_t>(layer < 0 ? 7 : layer)],
                        starts.back(), layer < 0 ? -30.0 : c.db);
            }
        writeTrack();
        expectLearnedNoteForEachStroke(c.learned, c.tolerance);
    }
}

TEST_F(RenderLearn, RealKickWithSnareBleedAmongItsStrengthsLearnsTheBleed)
{
    // A recorded kick of one sound at five strengths over 22 dB, played mostly soft, with its
    // kit's snare on the backbeats as bleed, 12 to 18 dB down and low-passed
    // (tests/support/real-drums): the bleed lies among the kick's strengths, above its median
    // level but below its loud strokes. Learned without marks, the snare is the bleed.
    const std::vector<float> kick = supportClip("real-drums/varibreaks-kick-1.wav");
    const std::vector<float> snare = supportClip("real-drums/varibreaks-snare-2.wav");
    ASSERT_FALSE(HasFailure());
    const double s16 = 60.0 / 110.0 / 4.0;
    const double strengths[] = {0.25, 0.45, 0.65, 0.85, 1.0, 0.85, 0.65, 0.45};
    std::size_t n = 0;
    for (int bar = 0; bar < 8; ++bar)
    {
        const double t = 0.5 + 16 * s16 * bar;
        for (const int step : {0, 6, 8, 11})
            strike(kick, t + step * s16, -1.0 + (strengths[n++ % 8] - 1.0) * 22.0);
        for (const int step : {4, 12})
            addClip(track, snare, t + step * s16, -3.2 - 12.0 - 2.0 * (bar % 4), 2500.0);
    }
    writeTrack();
    const std::string learned = expectLearnedNoteForEachStroke("32 drum", 0.001);
    EXPECT_NE(learned.find("(bleed component)"), std::string::npos) << learned;
}

TEST_F(RenderLearn, RealKickWithSnareHatAndTomBleedLearnsEveryBleed)
{
    // Recorded kits (tests/support/real-drums): the kick soft to loud and back, the kit's snare on
    // the backbeats among the kick's strengths, its hi-hat in eighths (on the kick's beats 4 ms
    // after it) and a tom fill every four bars, all as bleed: low-passed, well below the kick's
    // loud strokes.
    // Learned without marks, every bleed is bleed, the kick's strokes under a louder hi-hat too:
    // a note for each kick, none for the rest.
    // - One kit's four kick layers: the hi-hat sounds least like the rest and is set apart
    //   first; the snare and the toms lie between the kick's soft and loud strokes.
    // - Another kit's one kick layer at five strengths over 22 dB, its toms ringing for 600 ms:
    //   one bleed component over hi-hat, snare and toms spreads so wide that the toms, near the
    //   kick's sound, would score drum-like.
    const std::string ml3 = "real-drums/millo-multilayered-3-", v1 = "real-drums/millo-drums-";
    std::vector<std::vector<float>> ml3Kick;
    for (int layer = 1; layer <= 4; ++layer)
        ml3Kick.push_back(supportClip(ml3 + "kick-" + std::to_string(layer) + ".wav"));
    const std::vector<float> ml3Snare = supportClip(ml3 + "snare-6.wav");
    const std::vector<float> ml3Hat = supportClip(ml3 + "hat-3.wav");
    const std::vector<std::vector<float>> ml3Toms = {supportClip(ml3 + "tom-low-3.wav"),
                                                     supportClip(ml3 + "tom-mid-3.wav")};
    const std::vector<std::vector<float>> v1Kick = {supportClip(v1 + "v1-kick-1s.wav")};
    const std::vector<float> v1Snare = supportClip(v1 + "1-snare-3-whole.wav");
    const std::vector<float> v1Hat = supportClip(v1 + "1-closed-hat-3-whole.wav");
    const std::vector<std::vector<float>> v1Toms = {supportClip(v1 + "1-tom-low.wav"),
                                                    supportClip(v1 + "1-tom-mid.wav"),
                                                    supportClip(v1 + "1-tom-hi.wav")};
    ASSERT_FALSE(HasFailure());
    using Strokes = std::vector<std::pair<std::size_t, double>>; // kick clip, dB; in turn
    // The four layers as recorded, about.
    const Strokes layers = {{0, -20.0}, {1, -15.4}, {2, -4.0}, {3, 0.0}, {2, -4.0}, {1, -15.4}};
    Strokes strengths;
    for (const double v : {0.25, 0.45, 0.65, 0.85, 1.0, 0.85, 0.65, 0.45, 0.25})
        strengths.emplace_back(0, -1.0 + (v - 1.0) * 22.0);
    struct Case
    {
        const char* name;
        const std::vector<std::vector<float>>* kick;
        const Strokes* strokes;
        const std::vector<float>* snare;
        const std::vector<float>* hat;
        const std::vector<std::vector<float>>* toms;
        double snareDb;             // in the first bar of four, 2 dB down in each bar after it
        double hatDb, hatBetweenDb; // on the beats, between them
        double tomDb;
        bool steep; // the bleed's low-pass (addClip)
        const char* learned;
    } const cases[] = {
        {"four layers, hi-hat at -20 dB", &ml3Kick, &layers, &ml3Snare, &ml3Hat, &ml3Toms, -14.0,
         -20.0, -20.0, -16.0, false, "32 drum"},
        {"four layers, hi-hat at -16 dB", &ml3Kick, &layers, &ml3Snare, &ml3Hat, &ml3Toms, -14.0,
         -16.0, -16.0, -16.0, false, "32 drum"},
        {"one layer at five strengths", &v1Kick, &strengths, &v1Snare, &v1Hat, &v1Toms, -15.2,
         -21.2, -27.8, -21.4, true, "(bleed component)"},
    };
    const double s16 = 60.0 / 110.0 / 4.0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        track.clear();
        starts.clear();
        std::size_t n = 0;
        for (int bar = 0; bar < 8; ++bar)
        {
            const double t = 0.5 + 16 * s16 * bar;
            for (const int step : {0, 6, 8, 11})
            {
                const auto& [clip, db] = (*c.strokes)[n++ % c.strokes->size()];
                strike((*c.kick)[clip], t + step * s16, db);
            }
            for (const int step : {4, 12})
                addClip(track, *c.snare, t + step * s16, c.snareDb - 2.0 * (bar % 4), 2500.0,
                        c.steep);
            for (int step = 0; step < (bar % 4 == 3 ? 12 : 16); step += 2)
                addClip(track, *c.hat, t + step * s16 + 0.004,
                        step % 4 == 0 ? c.hatDb : c.hatBetweenDb, 2500.0, c.steep);
            if (bar % 4 == 3)
                for (const int step : {13, 14, 15})
                    addClip(track, (*c.toms)[static_cast<std::size_t>(step) % c.toms->size()],
                            t + step * s16, c.tomDb, 2500.0, c.steep);
        }
        writeTrack();
        expectLearnedNoteForEachStroke(c.learned, 0.001);
    }
}

TEST_F(RenderLearn, RealTomsAmongTheKicksStrengthsAreBleedThoughOneComesNearAKickOfItsStrength)
{
    // One recorded kit (tests/support/README.md) as a drum machine plays it: its kick's eight
    // layers soft to loud and back, each from its attack on, the loudest at -2 dBFS; its snare on
    // the backbeats, its hi-hat in eighths (on the kick's beats 4 or 5 ms after it) and a fill
    // of floor tom, tom and floor tom every four bars, all as bleed: 12 to 18 dB below where the
    // kit plays them (its loudest snare at -2 dBFS, hi-hat at -6, toms at -3) and low-passed at
    // 24 dB per octave. The toms lie among the kick's middle strengths, and each sounds unlike
    // all the kick's own strokes of its strength (those that chain from its loudest). One tom
    // stroke still comes within what sets another instrument apart of a kick stroke of its
    // strength; taken for the kick by that alone, it left too few toms for a bleed class, and
    // the toms stayed the drum: they scored as the kick at every setting, and the kick's model
    // and template learned from them let the kick's middle strokes go at a high rejection.
    // Learned without marks, at the default rejection and a high one: the floor tom that opens
    // each fill gets no note (the tom after it, nearer the kick's sound, still scores drum-like
    // against a bleed component spread over hi-hat, snare and toms), no snare does, and every
    // kick stroke but the softest layer's (drowned by the hi-hat after it in the window its
    // sound is read from) gets one within 1 ms.
    std::vector<std::vector<float>> kick;
    for (int layer = 1; layer <= 8; ++layer)
        kick.push_back(
            fromAttack(supportClip("pacific-kick-" + std::to_string(layer) + "-long.wav")));
    const std::vector<float> snare = fromAttack(supportClip("pacific-snare-8.wav"));
    const std::vector<float> hatOnBeat = fromAttack(supportClip("pacific-hat-8.wav"));
    const std::vector<float> hatBetween = fromAttack(supportClip("pacific-hat-5.wav"));
    const std::vector<float> tom = fromAttack(supportClip("pacific-tom-7.wav"));
    const std::vector<float> floorTom = fromAttack(supportClip("pacific-floor-tom-7.wav"));
    ASSERT_FALSE(HasFailure());
    const double kickDb = -2.0 - 20.0 * std::log10(static_cast<double>(peakOf(kick[7])));
    const int order[] = {0, 1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0};
    const double s16 = 60.0 / 110.0 / 4.0;
    for (const auto& [hatDelay, rejection] : {std::pair{0.004, "50"}, std::pair{0.005, "50"},
                                              std::pair{0.004, "80"}, std::pair{0.005, "80"}})
    {
        SCOPED_TRACE(testing::Message() << "the hi-hat " << hatDelay * 1000.0
                                        << " ms late, Bleed Rejection " << rejection << " %");
        track.clear();
        starts.clear();
        std::vector<double> loudEnough;   // the kick's strokes but its softest layer's, s
        std::vector<double> fillOpenings; // the first stroke of each fill, s
        std::vector<double> snares;       // s
        std::size_t n = 0;
        for (int bar = 0; bar < 8; ++bar)
        {
            const double t = 0.5 + 16 * s16 * bar;
            for (const int step : {0, 6, 8, 11})
            {
                const int layer = order[n++ % std::size(order)];
                strike(kick[static_cast<std::size_t>(layer)], t + step * s16, kickDb);
                if (layer > 0)
                    loudEnough.push_back(starts.back());
            }
            for (const int step : {4, 12}) // 12 dB down in the first bar of four, 2 dB more after
            {
                addClip(track, snare, t + step * s16, -13.65 - 2.0 * (bar % 4), 2500.0, true);
                snares.push_back(t + step * s16);
            }
            for (int step = 0; step < (bar % 4 == 3 ? 12 : 16); step += 2) // 14 dB down
                addClip(track, step % 4 == 0 ? hatOnBeat : hatBetween,
                        t + step * s16 + hatDelay, -12.83, 2500.0, true);
            if (bar % 4 == 3) // 15 dB down
            {
                fillOpenings.push_back(t + 13 * s16);
                addClip(track, floorTom, t + 13 * s16, -15.96, 2500.0, true);
                addClip(track, tom, t + 14 * s16, -14.75, 2500.0, true);
                addClip(track, floorTom, t + 15 * s16, -15.96, 2500.0, true);
            }
        }
        writeTrack();
        const Result r = run({"--learn", path("track.wav"), "--set",
                              std::string("Detect Bleed Rejection=") + rejection, "--notes",
                              path("notes.csv"), path("track.wav"), path("out.wav")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("(bleed component)"), std::string::npos) << r.out;
        const std::vector<double> notes = noteTimes(slurp(path("notes.csv")));
        auto noteNear = [&](double s, double tolerance)
        {
            return std::any_of(notes.begin(), notes.end(),
                               [&](double x) { return std::fabs(x - s) <= tolerance; });
        };
        for (const double s : fillOpenings)
            EXPECT_FALSE(noteNear(s, 0.005)) << "the floor tom at " << s << " s is bleed";
        for (const double s : snares)
            EXPECT_FALSE(noteNear(s, 0.005)) << "the snare at " << s << " s is bleed";
        for (const double s : loudEnough)
            EXPECT_TRUE(noteNear(s, 0.001)) << "the kick at " << s << " s";
    }
}

TEST_F(RenderLearn, RealSnareGhostNotesUnderALouderHiHatStayTheDrum)
{
    // One recorded kit's snare mic (tests/support/real-drums): backbeats, a softer stroke every
    // other bar and ghost notes, with the kit's hi-hat in sixteenths as bleed, louder than the
    // ghost notes. The hi-hat lands on half of the ghost notes 3 ms after them and changes their
    // bands; among the ghost notes as strong as they are, they are still the snare. Learned
    // without marks: a note for each stroke, none for the hi-hat.
    const std::string kit = "real-drums/millo-multilayered-3-";
    const std::vector<float> ghost = supportClip(kit + "snare-2.wav");
    const std::vector<float> soft = supportClip(kit + "snare-3.wav");
    const std::vector<float> loud[] = {supportClip(kit + "snare-8.wav"),
                                       supportClip(kit + "snare-6.wav")};
    const std::vector<float> hat[] = {supportClip(kit + "hat-3.wav"),
                                      supportClip(kit + "hat-1.wav")};
    ASSERT_FALSE(HasFailure());
    const double s16 = 60.0 / 96.0 / 4.0;
    for (int bar = 0; bar < 8; ++bar)
    {
        const double t = 0.5 + 16 * s16 * bar;
        strike(loud[0], t + 4 * s16, 0.0);
        strike(ghost, t + 7 * s16, -22.0);
        strike(ghost, t + 10 * s16, -21.0);
        strike(loud[1], t + 12 * s16, -1.7);
        if (bar % 2 == 1)
            strike(soft, t + 15 * s16, -13.3);
        for (int step = 0; step < 16; ++step)
            if (step != 4 && step != 12)
                addClip(track, hat[step % 2], t + step * s16 + 0.003,
                        (step % 2 == 0 ? -14.0 : -20.0) - 1.5 * (step % 4), 6000.0);
    }
    std::sort(starts.begin(), starts.end());
    writeTrack();
    expectLearnedNoteForEachStroke("36 drum", 0.001);
}

TEST_F(RenderLearn, RealSnareStruckWhileItStillRingsStaysTheDrum)
{
    // Another recorded kit's snare mic (tests/support/real-drums), one layer played soft to
    // loud: backbeats, ghost notes and, every other bar, a softer stroke 470 ms after the second
    // backbeat, while it still rings; the kit's closed hi-hat in sixteenths as bleed. The ringing
    // is as loud in the snare's lows as the softer stroke, so the stroke is heard only above
    // them, like the hi-hat (heard dull, from across the kit). Learned without marks, the softer
    // strokes still become notes, and no hi-hat on its own does.
    const std::vector<float> snare = supportClip("real-drums/millo-drums-1-snare-3-whole.wav");
    const std::vector<float> hat = supportClip("real-drums/millo-drums-1-closed-hat-3.wav");
    ASSERT_FALSE(HasFailure());
    const double s16 = 60.0 / 96.0 / 4.0;
    auto velocityDb = [](double v) { return (v - 1.0) * 22.0; };
    std::vector<double> softer;
    for (int bar = 0; bar < 8; ++bar)
    {
        const double t = 0.5 + 16 * s16 * bar;
        strike(snare, t + 4 * s16, -1.0);
        strike(snare, t + 7 * s16, -1.0 + velocityDb(0.35));
        strike(snare, t + 10 * s16, -1.0 + velocityDb(0.4));
        strike(snare, t + 12 * s16, -1.0 + velocityDb(0.9));
        if (bar % 2 == 1)
        {
            strike(snare, t + 15 * s16, -1.0 + velocityDb(0.6));
            softer.push_back(t + 15 * s16);
        }
        for (int step = 0; step < 16; ++step)
            if (step != 4 && step != 12)
                addClip(track, hat, t + step * s16 + 0.003,
                        -5.0 + velocityDb(step % 2 == 0 ? 0.9 : 0.55) - 12.0 - 1.5 * (step % 4),
                        3000.0);
    }
    std::sort(starts.begin(), starts.end());
    writeTrack();

    const std::string learned = renderPlainAndLearned();
    EXPECT_NE(learned.find("(bleed component)"), std::string::npos) << learned;
    EXPECT_EQ(found("learned.csv", softer), softer.size()) << learned;
    for (const double n : noteTimes(slurp(path("learned.csv"))))
        EXPECT_TRUE(std::any_of(starts.begin(), starts.end(),
                                [n](double s) { return std::fabs(n - s) <= 0.01; }))
            << "a note on a hi-hat alone at " << n;
    EXPECT_GE(found("learned.csv", starts), found("plain.csv", starts)) << learned;
}

TEST_F(RenderLearn, RealSnareRollThenKickRollAreTwoDrumsNotBleed)
{
    // One real kit (tests/support/README.md): a snare roll in sixteenths at 160 bpm through its
    // layers, then the same roll on the kick. The kick is quieter and sounds otherwise, but it
    // comes in a passage of its own, never while the snare plays: not the snare's bleed.
    const std::vector<float> snare[] = {supportClip("pacific-snare-3.wav"),
                                        supportClip("pacific-snare.wav"),
                                        supportClip("pacific-snare-8.wav")};
    std::vector<std::vector<float>> kick;
    for (int layer = 2; layer <= 8; ++layer)
        kick.push_back(supportClip("pacific-kick-" + std::to_string(layer) + ".wav"));
    ASSERT_FALSE(HasFailure());
    const double s16 = 60.0 / 160.0 / 4.0;
    auto roll = [&](double from, const std::vector<float>* layers, int count)
    {
        for (int i = 0; i < 32; ++i)
        {
            const double x = (i < 16 ? i : 31 - i) / 15.0;
            strike(layers[std::min(count - 1, static_cast<int>(x * count))], from + i * s16, -6.0);
        }
    };
    roll(0.5, snare, 3);
    roll(0.5 + 32 * s16 + 0.75, kick.data(), 7);
    writeTrack();

    const std::string learned = renderPlainAndLearned();
    EXPECT_NE(learned.find("(no bleed component)"), std::string::npos) << learned;
    EXPECT_GE(found("learned.csv", starts), found("plain.csv", starts))
        << "no stroke lost to Learn";
    EXPECT_GE(found("plain.csv", starts), starts.size() - 2);
}

TEST_F(RenderLearn, RealKickStruckInItsOwnTailStaysTheDrum)
{
    // One recorded kick (tests/support/real-drums), loud and softer after silence and struck
    // again 40 to 160 ms into its own loud tail. The second strokes rise over the tail and ring
    // otherwise than the kick after silence; learned without marks, they must not make the
    // kick's own strokes its bleed.
    const std::vector<float> kick = supportClip("real-drums/varibreaks-kick-1.wav");
    ASSERT_FALSE(HasFailure());
    double t = 0.2;
    for (const double db : {0.0, -9.0, -15.0, 0.0, -9.0, -15.0})
        strike(kick, t += 0.5, db);
    for (int i = 0; i < 12; ++i)
    {
        t += 0.6;
        strike(kick, t, 0.0);
        strike(kick, t + 0.04 * (1 + i % 4), i < 4 ? -9.0 : i < 8 ? -15.0 : -3.0);
    }
    writeTrack();

    const std::string learned = renderPlainAndLearned();
    EXPECT_NE(learned.find("(no bleed component)"), std::string::npos) << learned;
    // The 15 dB strokes late in the loud tail are heard only above the tail's lows: Learn keeps
    // them as the defaults do, judged by the bands they were heard in.
    EXPECT_GE(found("learned.csv", starts), found("plain.csv", starts))
        << "no stroke lost to Learn";
}

TEST_F(RenderLearn, RealKicksRingingIsNoStrokeOfTheDrum)
{
    // One real kit's kick (tests/support/README.md): a hard layer whose ringing beats down into
    // a null and back about 370 ms after the stroke, each time followed after silence by one of
    // the kick's softer layers. Learn's lowered threshold catches the beat of the ringing again,
    // 27 dB below its stroke and with nothing new in the highs. Such a re-detection is no
    // stroke: it must not lower the learned threshold to where the ringing gives notes of its
    // own. Where the soft strokes are soft enough that the threshold must lie below the
    // ringing's return, the learned model must turn the re-detection away itself, while the soft
    // strokes, as far below the hard one and as soon after it but with the highs of their
    // beater, keep their notes.
    struct Case
    {
        std::vector<int> layers;
        double softDb;
    };
    for (const Case& k : {Case{{2, 3, 4, 5, 6, 8}, 0.0}, Case{{2, 3, 2, 4, 2, 3}, -8.0}})
    {
        SCOPED_TRACE(k.softDb);
        const std::vector<float> hard = supportClip("pacific-kick-7-long.wav");
        std::vector<std::vector<float>> softer;
        for (const int layer : k.layers)
            softer.push_back(supportClip("pacific-kick-" + std::to_string(layer) + ".wav"));
        ASSERT_FALSE(HasFailure());
        track.clear();
        starts.clear();
        double t = 0.5;
        for (std::size_t i = 0; i < 12; ++i)
        {
            strike(hard, t, 0.0);
            strike(softer[i % softer.size()], t += 0.7, k.softDb);
            t += 0.7;
        }
        writeTrack();

        expectLearnedNoteForEachStroke("24 drum, 0 bleed (no bleed component)", 0.001);
    }
}

TEST_F(RenderLearn, TheBeatsOfARollsRingingAreNoStrokes)
{
    // A kick roll in sixteenths at 160 bpm, soft to loud and back (one recorded layer played over
    // 22 dB), then its ringing: the strokes' bodies ring on together and beat, and Learn's lowered
    // threshold catches beats again some 30 dB under the loudest strokes. Their faint highs are
    // the ringing's own and rise little over those just before the beat, where a stroke's beater
    // stands out. Every stroke keeps its note and no beat gets one.
    const std::vector<float> kick = supportClip("real-drums/millo-drums-v1-kick-whole.wav");
    ASSERT_FALSE(HasFailure());
    const double sixteenth = 60.0 / 160.0 / 4.0;
    for (int i = 0; i < 32; ++i)
    {
        const double x = i < 16 ? i / 15.0 : (31 - i) / 15.0;
        strike(kick, 0.5 + i * sixteenth, -22.0 * 0.65 * (1.0 - x));
    }
    writeTrack();

    expectLearnedNoteForEachStroke("0 bleed (no bleed component)", 0.001);
}

TEST_F(RenderLearn, ThreeOddStrokesOfOneDrumAreTooFewForBleed)
{
    // A recorded djembe's bass tone (tests/support/real-drums) loud, medium and soft after
    // silence, and struck again 40 to 160 ms into its own loud tail. Three of the strokes in the
    // tail ring otherwise than the rest and would form a bleed class of three: too few to learn
    // from, as the analysis learns from no fewer than four hits. They must not become bleed.
    const std::vector<float> bass = supportClip("real-drums/circafrique-djembe-1-bass.wav");
    ASSERT_FALSE(HasFailure());
    // Strengths 0..1 over 22 dB.
    auto db = [](double strength) { return -3.0 + (strength - 1.0) * 22.0; };
    double t = 0.5;
    for (const double v : {1.0, 0.6, 0.3, 1.0, 0.6, 0.3})
    {
        strike(bass, t, db(v));
        t += 0.7;
    }
    for (int i = 0; i < 12; ++i)
    {
        strike(bass, t, db(1.0));
        strike(bass, t + 0.04 * (1 + i % 4), db(i < 4 ? 0.6 : i < 8 ? 0.3 : 0.85));
        t += 0.8;
    }
    writeTrack();

    const std::string learned = renderPlainAndLearned();
    // (A stroke heard through the tail with the drum's own sound in its other bands goes back
    // to the drum: two may be left.)
    EXPECT_TRUE(learned.find("3 bleed (no bleed component)") != std::string::npos ||
                learned.find("2 bleed (no bleed component)") != std::string::npos)
        << learned;
    // Without a bleed component the model scores hits by their distance from the drum's bands
    // alone: those must hold the odd strokes too, or the one 80 ms into the tail is turned away.
    EXPECT_GE(found("learned.csv", starts), found("plain.csv", starts)) << "no stroke lost to Learn";
}

TEST_F(RenderLearn, RefusedInputsWriteNothing)
{
    demoInput(3.0);
    writeMono(path("quiet.wav"), 44100, std::vector<float>(44100, 0.0f));
    std::ofstream(path("bad.csv")) << "time_s,label\n0.25,drum\n1.0,snare\n";
    std::ofstream(path("nan.csv")) << "nan,bleed\n0.25,drum\n";
    std::ofstream(path("junk.vstpreset")) << "not a preset";
    ASSERT_EQ(run({"--save-state", path("good.vstpreset"), path("demo.wav"), path("x.wav")}).status,
              0);
    // The same file with another class id (the 32 characters after the header's version).
    std::string other = slurp(path("good.vstpreset"));
    ASSERT_GT(other.size(), 40u);
    other[8] = other[8] == '0' ? '1' : '0';
    std::ofstream(path("other.vstpreset"), std::ios::binary) << other;
    fs::remove(path("x.wav"));

    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        const char* message; // part of the one line
    } const cases[] = {
        {"missing learn file", {"--learn", path("none.wav")}, "none.wav"},
        {"missing marks",
         {"--learn", path("demo.wav"), "--learn-marks", path("none.csv")},
         "none.csv"},
        {"bad mark", {"--learn", path("demo.wav"), "--learn-marks", path("bad.csv")}, "line 3"},
        {"a mark at no time is no header",
         {"--learn", path("demo.wav"), "--learn-marks", path("nan.csv")},
         "line 1"},
        {"marks without learn", {"--learn-marks", path("bad.csv")}, "--learn"},
        {"analysis not ok", {"--learn", path("quiet.wav")}, "Not enough hits yet"},
        {"missing state", {"--load-state", path("none.vstpreset")}, "none.vstpreset"},
        {"state that does not read", {"--load-state", path("junk.vstpreset")}, "junk.vstpreset"},
        {"state of another class", {"--load-state", path("other.vstpreset")}, "another"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(path("demo.wav"));
        args.push_back(path("out.wav"));
        const Result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(path("out.wav")));
    }
}
