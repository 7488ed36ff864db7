// The render tool as scripts use it: the built program run on files made here, its outputs
// read back with libsndfile and by hand (the MIDI file).
#include "support/RenderTool.h"
#include "render/MidiFile.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

using rendertool::Result;
const auto slurp = rendertool::fileContents;

// Splits at newlines with std::getline, so a final newline adds no empty entry: "a\nb\n" gives two
// lines, and so does "a\nb". The tests that count rows or error lines rely on this.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

// Splits one row at a separator and keeps empty fields, so a column keeps its index even when an
// earlier one is blank. An empty row gives no fields.
std::vector<std::string> fields(const std::string& line, char separator)
{
    std::vector<std::string> out;
    std::string field;
    std::stringstream s(line);
    while (std::getline(s, field, separator))
        out.push_back(field);
    // std::getline reports no last field when the row ends in its separator, so that empty field
    // is added here: "a,b," gives "a", "b" and "". Without it the row would seem one column short.
    if (!line.empty() && line.back() == separator)
        out.emplace_back();
    return out;
}

struct Sound
{
    // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading
    // and finds the format itself.
    SF_INFO info{};
    std::vector<float> samples; // interleaved
};

// Writes interleaved samples in the given libsndfile format; the format argument decides the
// container, not the name's extension. The ASSERT inside returns from this helper alone, so a
// caller goes on after a failed open with the failure already recorded.
void writeSound(const std::string& path, int format, int rate, int channels,
                const std::vector<float>& samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // sf_writef_float counts frames, not samples, hence the division: 18000 stereo samples are
    // 9000 frames.
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
    sf_close(file);
}

// Reads a whole file as interleaved floats. A file that can't be opened gives no samples instead
// of a failure here, so callers notice it when they check the size or the format.
Sound readSound(const std::string& path)
{
    Sound sound;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
    if (file == nullptr)
        return sound;
    sound.samples.resize(static_cast<std::size_t>(sound.info.frames * sound.info.channels));
    sf_readf_float(file, sound.samples.data(), sound.info.frames);
    sf_close(file);
    return sound;
}

// Noise that differs per channel, so that a shift by one sample or swapped channels show.
std::vector<float> noise(std::size_t frames, int channels)
{
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    // A fixed seed makes the noise the same on each call. One generator runs through the
    // interleaved samples, which is why neighbouring channels get different values.
    std::uint32_t state = 12345;
    for (float& v : out)
    {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state fit a float exactly. They run from 0 to 16777215, so the
        // quotient lies in 0 to just under 2, and the result in -0.5 to just under 0.5, well clear
        // of clipping in the integer formats.
        v = 0.5f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return out;
}

// The latency the summary reports.
long long reportedLatency(const std::string& summary)
{
    // Stays -1 when the summary has no such line or no number follows it, so a missing report
    // can't pass for a latency of zero.
    long long latency = -1;
    const auto at = summary.find("latency: ");
    if (at != std::string::npos)
        std::sscanf(summary.c_str() + at, "latency: %lld", &latency);
    return latency;
}

// One row of the file written by --notes, with its columns in the order in which readNotes scans
// them.
struct CsvNote
{
    double time;
    long long sample;
    int note, velocity;
};

// Parses the rows below the header. A row that doesn't yield all four numbers is dropped silently,
// so the tests check the header and the number of notes for themselves.
std::vector<CsvNote> readNotes(const std::string& path)
{
    std::vector<CsvNote> notes;
    const std::vector<std::string> rows = lines(slurp(path));
    for (std::size_t i = 1; i < rows.size(); ++i)
    {
        CsvNote n{};
        if (std::sscanf(rows[i].c_str(), "%lf,%lld,%d,%d", &n.time, &n.sample, &n.note,
                        &n.velocity) == 4)
            notes.push_back(n);
    }
    return notes;
}

// One channel message. The tick is absolute, counted from the start of the track, and the status
// still holds the channel in its low four bits: 0x99 is a note-on on channel index 9.
struct MidiEvent
{
    std::uint32_t tick;
    int status, data1, data2;
};

// What the reader found. The defaults are values a good file doesn't give, so a rejected header
// shows up as -1 in the tests' comparisons, and a track without its end marker leaves `ended`
// false.
struct MidiFileRead
{
    int format = -1, tracks = -1, division = -1;
    std::uint32_t tempo = 0;
    std::vector<MidiEvent> events;
    bool ended = false;
};

// Reads a format 0 file as this tool writes it (no running status, only notes and meta).
MidiFileRead readMidiBytes(const std::string& b)
{
    MidiFileRead m;
    // Reads a big-endian number, as MIDI files store them: bytes 01 E0 give 480. It goes through
    // at(), so a truncated file throws and fails the test instead of reading past the end.
    const auto u = [&](std::size_t at, int bytes)
    {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | static_cast<std::uint8_t>(b.at(at + static_cast<std::size_t>(i)));
        return v;
    };
    // 22 bytes are the 14 of the header chunk plus the 8 that open the track chunk. The last
    // compare yields non-zero when the text is not "MTrk", so it needs no explicit test.
    if (b.size() < 22 || b.compare(0, 4, "MThd") != 0 || u(4, 4) != 6 || b.compare(14, 4, "MTrk"))
        return m;
    m.format = static_cast<int>(u(8, 2));
    m.tracks = static_cast<int>(u(10, 2));
    m.division = static_cast<int>(u(12, 2));
    // The track's stated length has to end exactly at the end of the file. Otherwise the reader
    // returns with the header fields filled but no events and `ended` false.
    const std::size_t end = 22 + u(18, 4);
    if (end != b.size())
        return m;
    std::uint32_t tick = 0;
    for (std::size_t at = 22; at < end && !m.ended;)
    {
        std::uint32_t delta = 0;
        std::uint8_t byte = 0;
        // Delta times come seven bits to a byte, highest first, with the top bit set on all but
        // the last: 83 60 gives 3 * 128 + 96 = 480. The loop body runs at least once because a
        // delta of 0 still takes a byte.
        do
        {
            byte = static_cast<std::uint8_t>(b.at(at++));
            delta = (delta << 7) | (byte & 0x7F);
        } while (byte & 0x80);
        tick += delta;
        const int status = static_cast<std::uint8_t>(b.at(at));
        if (status == 0xFF)
        {
            const int type = static_cast<std::uint8_t>(b.at(at + 1));
            // The length is taken as a single byte, which holds for meta events shorter than 128
            // bytes. The three bytes before the data are the status, the type and this length.
            const std::size_t length = static_cast<std::uint8_t>(b.at(at + 2));
            if (type == 0x51 && length == 3)
                m.tempo = u(at + 3, 3);
            // Type 0x2F is the end-of-track event; it stops the loop through its condition. Other
            // meta events set this back to false, which it already was.
            m.ended = type == 0x2F;
            at += 3 + length;
        }
        else
        {
            // Three bytes are taken for anything that isn't a meta event. That fits note-on and
            // note-off, but a message of another size would put the reader out of step with the
            // track.
            m.events.push_back({tick, status, static_cast<std::uint8_t>(b.at(at + 1)),
                                static_cast<std::uint8_t>(b.at(at + 2))});
            at += 3;
        }
    }
    return m;
}

MidiFileRead readMidi(const std::string& path)
{
    return readMidiBytes(slurp(path));
}

// Gives each test a temporary folder of its own, so that comparing the folder's full listing shows
// a stray or left-over file at once.
class RenderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test tries to start
        // a tool that isn't there.
        ASSERT_TRUE(fs::exists(PALVORO_RENDER_PATH)) << PALVORO_RENDER_PATH << " is not built";
        dir = rendertool::makeTempFolder("palvoro-render-test");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fs::remove_all(dir); }

    // Its output is captured in files outside `dir`'s listing.
    Result run(const std::vector<std::string>& args) { return rendertool::run(args, dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Names in the folder itself, without going into subfolders. The set is sorted, so comparisons
    // don't depend on the order in which the file system hands out entries.
    std::set<std::string> listing() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir;
};

// With Mode at Layer and every layer off the plug-in passes the drum through behind its
// lookahead delay, so what comes out shows the tool's alignment, length and format exactly.
TEST_F(RenderTest, RoundTripIsAlignedAsLongAsTheInputAndInItsFormat)
{
    struct Case
    {
        const char* name;
        int format, rate, channels;
        std::vector<std::string> args;
        bool compensated;
    };
    const Case cases[] = {
        {"stereo float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, {}, true},
        {"mono 16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, {}, true},
        {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 2, {}, true},
        {"AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 48000, 2, {}, true},
        {"blocks shorter than the latency",
         SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         48000,
         2,
         {"--block", "37"},
         true},
        {"one sample a block", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, {"--block", "1"}, true},
        {"a block longer than the file",
         SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         48000,
         1,
         {"--block", "65536"},
         true},
        {"latency set on the command line",
         SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         48000,
         2,
         {"--set", "Lookahead=23.5"},
         true},
        {"not compensated", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, {"--no-compensate"}, false},
    };
    // 9000 is not a multiple of 37, so the short-block case ends on a partial block: 243 blocks
    // make 8991 samples and 9 are left. It is also well below 65536, so that case fits in a single
    // block.
    const std::size_t frames = 9000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The input has no extension, so its format can be told from its contents alone, and the
        // listing expected below is the same for the WAV, FLAC and AIFF cases.
        writeSound(path("in"), c.format, c.rate, c.channels, noise(frames, c.channels));
        const Sound in = readSound(path("in")); // as the tool reads it, after quantising
        ASSERT_EQ(in.samples.size(), frames * static_cast<std::size_t>(c.channels));

        std::vector<std::string> args = c.args;
        // Switches the four layers off after the case's own options. Mode is not set, so the
        // pass-through rests on the plug-in's default for it.
        for (const char* layer : {"A", "B", "C", "D"})
            args.insert(args.end(), {"--set", std::string(layer) + " Enabled=Off"});
        args.insert(args.end(), {path("in"), path("out.wav")});
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const long long latency = reportedLatency(r.out);
        // With a latency of 0 the compensated and uncompensated cases would expect the same
        // output, and the test would prove nothing about alignment.
        ASSERT_GT(latency, 0) << r.out;

        const Sound out = readSound(path("out.wav"));
        EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(out.info.samplerate, c.rate);
        ASSERT_EQ(out.info.channels, c.channels);
        ASSERT_EQ(out.samples.size(), in.samples.size());
        // A compensated render should match the input sample for sample, while one made with
        // --no-compensate should be late by exactly the reported latency.
        const long long shift = c.compensated ? 0 : latency;
        double worst = 0.0;
        for (std::size_t i = 0; i < out.samples.size(); ++i)
        {
            // The index counts interleaved samples, so the shift is multiplied by the channels.
            // With a latency of 240 in stereo, output sample 480 should equal input sample 0, and
            // sample 479 comes before the input and should be silent.
            const long long from = static_cast<long long>(i) - shift * c.channels;
            const float expected = from < 0 ? 0.0f : in.samples[static_cast<std::size_t>(from)];
            worst = std::max(worst, std::fabs(static_cast<double>(out.samples[i] - expected)));
        }
        // Far below one 16-bit step (about 3e-5), so a second quantising on the way through would
        // show.
        EXPECT_LT(worst, 1e-6);
        EXPECT_EQ(listing(), (std::set<std::string>{"in", "out.wav"}));
        // Removed so that the next case can't read this case's output as its own.
        fs::remove(path("out.wav"));
    }
    // The latency comes from the plug-in: the lookahead, rounded to samples.
    writeSound(path("in"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, noise(1000, 1));
    // 23.5 ms at 48 samples a millisecond is 1128 samples.
    EXPECT_EQ(reportedLatency(run({"--set", "Lookahead=23.5", path("in"), path("o.wav")}).out),
              1128);
}

TEST_F(RenderTest, BadInputIsOneErrorLineAndLeavesNoOutput)
{
    writeSound(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, noise(4800, 1));
    writeSound(path("sc44.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, noise(4410, 1));
    writeSound(path("quad.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 4, noise(4800, 4));
    std::ofstream(path("junk.wav")) << "not a wave file";
    std::ofstream(path("old.wav")) << "the last render";
    fs::create_directory(path("folder"));
    // Taken after the fixtures are made, so that comparing with it after each run reveals both a
    // new output and a forgotten temporary file.
    const std::set<std::string> before = listing();
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
    };
    const std::string in = path("in.wav"), out = path("out.wav"), old = path("old.wav");
    // Most cases spoil one thing in an otherwise good command line. The paths spelt another way
    // lead to the same file by a different text, "folder/.." or "/./", so comparing the strings
    // alone would miss the clash, and that file doesn't exist yet when the tool has to notice it.
    const Case cases[] = {
        {"missing input", {path("nothing.wav"), out}},
        {"unreadable input", {path("junk.wav"), out}},
        {"four channels", {path("quad.wav"), out}},
        {"missing sidechain", {"--sidechain", path("nothing.wav"), in, out}},
        {"sidechain at another rate", {"--sidechain", path("sc44.wav"), in, out}},
        {"missing plug-in", {"--plugin", path("none.vst3"), in, out}},
        {"unknown parameter", {"--set", "No Such Knob=1", in, out}},
        {"unknown parameter id", {"--set", "99999=1", in, out}},
        {"value that does not parse", {"--set", "Mode=Sideways", in, out}},
        {"number that does not parse", {"--set", "Lookahead=soon", in, out}},
        {"empty value", {"--set", "Output Gain=", in, out}},
        {"set without a value", {"--set", "Mode", in, out}},
        {"block of zero", {"--block", "0", in, out}},
        {"block not a number", {"--block", "many", in, out}},
        {"no output named", {in}},
        {"demo with an input", {"--demo", "1", in, out}},
        {"demo truth without the demo", {"--demo-truth", path("t.csv"), in, out}},
        {"unknown option", {"--louder", in, out}},
        {"output into a missing folder", {in, path("no/such/folder/out.wav")}},
        {"output onto a folder", {in, path("folder")}},
        {"notes onto the audio", {"--notes", out, in, out}},
        {"notes onto the audio spelt another way", {"--notes", path("folder/../out.wav"), in, out}},
        {"midi onto the notes spelt another way",
         {"--notes", path("n.csv"), "--midi", dir.string() + "/./n.csv", in, out}},
        {"not a number", {"--set", "Lookahead=nan", in, out}},
        {"an old output stays as it was", {"--set", "Mode=Sideways", in, old}},
        {"notes are not written either", {"--notes", path("n.csv"), "--set", "Nope=1", in, out}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        // Searching backwards from position 0 can match at the very start or not at all, which
        // makes this a test for the prefix.
        EXPECT_EQ(r.err.rfind("palvoro-render: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(), before);
        // The listing holds names alone, so an old output overwritten in place would go unnoticed
        // without reading it.
        EXPECT_EQ(slurp(old), "the last render");
    }
}

TEST_F(RenderTest, ListsEveryParameterAndTakesItsOwnTexts)
{
    const Result r = run({"--list-params"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = lines(r.out);
    // The exact number of parameters, so adding or removing one in the plug-in means changing it
    // here too.
    ASSERT_EQ(rows.size(), 136u);
    std::set<std::string> ids;
    std::map<std::string, std::vector<std::string>> byTitle;
    for (const std::string& row : rows)
    {
        // Tab-separated columns, among them the id (0), the title (1), the unit (2) and the
        // default as text (3). The unit may be empty, as it is for Bypass, which is why `fields`
        // has to keep empty columns.
        const std::vector<std::string> f = fields(row, '\t');
        ASSERT_EQ(f.size(), 5u) << row;
        EXPECT_TRUE(ids.insert(f[0]).second) << row;
        EXPECT_FALSE(f[1].empty()) << row;
        byTitle[f[1]] = f;
    }
    EXPECT_EQ(byTitle["Bypass"], (std::vector<std::string>{"1", "Bypass", "", "Off", "65537"}));
    EXPECT_EQ(byTitle["Lookahead"][2], "ms");

    // Every default text as listed is a value the tool takes back, by title and by id.
    writeSound(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, noise(64, 1));
    std::vector<std::string> args;
    // Each listed title adds two settings, such as "Bypass=Off" and "1=Off", all passed in one
    // run. Only the exit status is checked, since one refused text is enough to make the run fail.
    for (const auto& [title, f] : byTitle)
        args.insert(args.end(), {"--set", title + "=" + f[3], "--set", f[0] + "=" + f[3]});
    // A host's typed texts in other cases and with spaces around them.
    args.insert(args.end(), {"--set", "mode= replace ", "--set", "BYPASS=on"});
    args.insert(args.end(), {path("in.wav"), path("out.wav")});
    const Result set = run(args);
    EXPECT_EQ(set.status, 0) << set.err;
}

TEST_F(RenderTest, DemoTrackIsRepeatableAndItsNotesLineUpWithItsKicks)
{
    // Asks for the audio, the kick list, the notes and the MIDI file in a single run, so that the
    // checks below compare outputs of the same render.
    const Result first =
        run({"--demo", "6", "--demo-truth", path("truth.csv"), "--notes", path("notes.csv"),
             "--midi", path("notes.mid"), "--set", "Mode=Replace", path("demo.wav")});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("input: 6.000 s at 48000 Hz, 1 channel"), std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("real-time factor"), std::string::npos) << first.out;

    const Sound demo = readSound(path("demo.wav"));
    EXPECT_EQ(demo.info.samplerate, 48000);
    EXPECT_EQ(demo.info.channels, 1);
    EXPECT_EQ(demo.samples.size(), 6u * 48000u);

    // The track itself (bypassed, so that nothing of the plug-in's is in it) is the same every
    // run, down to the bytes of the file.
    ASSERT_EQ(run({"--demo", "6", "--demo-truth", path("truth2.csv"), "--set", "Bypass=On",
                   path("dry.wav")})
                  .status,
              0);
    // Run without --demo-truth this time, so the equal bytes also show that writing the kick list
    // doesn't alter the audio.
    ASSERT_EQ(run({"--demo", "6", "--set", "Bypass=On", path("dry2.wav")}).status, 0);
    const std::string truth = slurp(path("truth.csv"));
    EXPECT_EQ(truth, slurp(path("truth2.csv")));
    // Compared inside EXPECT_TRUE so that a difference doesn't print two whole audio files.
    EXPECT_TRUE(slurp(path("dry.wav")) == slurp(path("dry2.wav")));

    const std::vector<std::string> rows = lines(truth);
    // The header and at least five kicks.
    ASSERT_GE(rows.size(), 6u);
    EXPECT_EQ(rows[0], "time_s,level_db");
    std::vector<double> kicks;
    std::set<std::string> levels;
    for (std::size_t i = 1; i < rows.size(); ++i)
    {
        double time = 0.0, level = 0.0;
        ASSERT_EQ(std::sscanf(rows[i].c_str(), "%lf,%lf", &time, &level), 2) << rows[i];
        // Kicks come in strictly rising order, the first of them after time 0.
        EXPECT_GT(time, kicks.empty() ? 0.0 : kicks.back());
        EXPECT_LT(time, 6.0);
        EXPECT_LT(level, 0.0);
        // Levels are told apart by their text as written in the file, so no tolerance for
        // floating-point values is needed.
        levels.insert(fields(rows[i], ',')[1]);
        kicks.push_back(time);
    }
    EXPECT_GE(levels.size(), 4u) << "the kicks' velocities vary";

    // --notes switched MIDI Out on; its times have the latency removed, whatever it is and
    // whether or not the audio is compensated.
    EXPECT_EQ(lines(slurp(path("notes.csv"))).at(0), "time_s,sample,note,velocity");
    const std::vector<CsvNote> notes = readNotes(path("notes.csv"));
    ASSERT_FALSE(notes.empty());
    ASSERT_EQ(run({"--demo", "6", "--notes", path("late.csv"), "--set", "Lookahead=30",
                   "--no-compensate", path("late.wav")})
                  .status,
              0);
    for (const std::string& file : {path("notes.csv"), path("late.csv")})
    {
        SCOPED_TRACE(file);
        std::size_t near = 0;
        for (const CsvNote& n : readNotes(file))
        {
            // The two columns must describe one moment. A sample lasts about 21 microseconds here,
            // so a difference of even one sample fails.
            EXPECT_NEAR(n.time, static_cast<double>(n.sample) / 48000.0, 1e-6);
            EXPECT_GE(n.velocity, 1);
            EXPECT_LE(n.velocity, 127);
            // Counts the notes that lie within 1 ms, or 48 samples, of some kick; the bool adds 0
            // or 1.
            near += std::any_of(kicks.begin(), kicks.end(),
                                [&](double k) { return std::fabs(k - n.time) <= 0.001; });
        }
        // Half the kicks is enough, and notes that match no kick are tolerated: this checks the
        // alignment in time, not how well the detector does. A latency left in the times would
        // move the notes outside the 1 ms window.
        EXPECT_GE(near, kicks.size() / 2);
    }

    // The MIDI file holds the same notes, each ended after it began.
    const MidiFileRead midi = readMidi(path("notes.mid"));
    EXPECT_EQ(midi.format, 0);
    EXPECT_EQ(midi.tracks, 1);
    EXPECT_EQ(midi.division, 480);
    EXPECT_EQ(midi.tempo, 500000u);
    EXPECT_TRUE(midi.ended);
    std::vector<MidiEvent> ons;
    std::map<int, std::uint32_t> sounding;
    for (const MidiEvent& e : midi.events)
    {
        // Makes one number of channel and pitch, so the same pitch on two channels stays apart:
        // channel index 9 with pitch 36 gives 9 * 128 + 36 = 1188.
        const int key = (e.status & 0x0F) * 128 + e.data1;
        if ((e.status & 0xF0) == 0x90)
        {
            ons.push_back(e);
            sounding[key] = e.tick;
        }
        else
        {
            ASSERT_EQ(e.status & 0xF0, 0x80);
            // A note-off must close a note that is sounding. The erase below means a second
            // note-off for it fails here.
            ASSERT_EQ(sounding.count(key), 1u);
            EXPECT_GT(e.tick, sounding[key]);
            sounding.erase(key);
        }
    }
    ASSERT_EQ(ons.size(), notes.size());
    for (std::size_t i = 0; i < ons.size(); ++i)
    {
        // 480 ticks to a quarter note of 500000 microseconds make 960 ticks a second. Rounding to
        // a tick moves a time by at most half a tick, and 0.6 leaves a little room for the
        // rounding of the CSV's own time.
        EXPECT_NEAR(ons[i].tick / 960.0, notes[i].time, 0.6 / 960.0);
        EXPECT_EQ(ons[i].data1, notes[i].note);
        EXPECT_EQ(ons[i].data2, notes[i].velocity);
        EXPECT_EQ(ons[i].status, 0x90 | 9) << "MIDI channel 10 by default";
    }

    // Set on the command line, MIDI Out stays as set.
    ASSERT_EQ(
        run({"--demo", "6", "--notes", path("off.csv"), "--set", "MIDI Out=Off", path("off.wav")})
            .status,
        0);
    // The notes file is still written, with its header and no rows, and the run counts as a
    // success.
    EXPECT_EQ(lines(slurp(path("off.csv"))),
              (std::vector<std::string>{"time_s,sample,note,velocity"}));
}

TEST_F(RenderTest, SidechainReachesThePlugin)
{
    // Keyed from the sidechain, the detector hears only the sidechain's clicks.
    std::vector<float> clicks(48000 * 2, 0.0f);
    // Clicks at 0.25 s, 1 s and 1.75 s. Each lasts 50 ms and has faded to about e^-8 by its end;
    // the phase of 0.5 makes it start at about 0.38 instead of rising from zero, which gives a
    // sharp onset.
    for (std::size_t at : {12000u, 48000u, 84000u})
        for (std::size_t i = 0; i < 2400; ++i)
            clicks[at + i] = 0.8f * std::exp(-static_cast<float>(i) / 300.0f) *
                             std::sin(0.02f * static_cast<float>(i) + 0.5f);
    // Silence as long as the key signal, so a note can't come from the main input.
    writeSound(path("quiet.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
               std::vector<float>(clicks.size(), 0.0f));
    writeSound(path("key.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, clicks);

    const Result keyed = run({"--sidechain", path("key.wav"), "--set", "Sidechain Mode=Key",
                              "--notes", path("keyed.csv"), path("quiet.wav"), path("out.wav")});
    ASSERT_EQ(keyed.status, 0) << keyed.err;
    // The control run: the same silent input without the sidechain must give no notes, which pins
    // the notes of the keyed run on the sidechain.
    const Result alone = run({"--notes", path("alone.csv"), path("quiet.wav"), path("out2.wav")});
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(readNotes(path("alone.csv")).empty());
    EXPECT_FALSE(readNotes(path("keyed.csv")).empty());
}

// A hit in the file's last moments still comes out as a note, compensated or not, and its
// note-off is the plug-in's own even though it falls after the end of the file.
TEST_F(RenderTest, AHitAtTheVeryEndGivesAWholeNote)
{
    const std::size_t frames = 48000;
    // The second hit starts at sample 47600, so the file holds just its first 400 samples, about 8
    // ms. The loop below stops at the end of the file for that reason.
    const std::size_t hits[] = {12000, frames - 400};
    std::vector<float> clicks(frames, 0.0f);
    for (std::size_t at : hits)
        for (std::size_t i = 0; at + i < frames && i < 2400; ++i)
            clicks[at + i] = 0.8f * std::exp(-static_cast<float>(i) / 300.0f) *
                             std::sin(0.02f * static_cast<float>(i) + 0.5f);
    writeSound(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, clicks);
    for (const bool compensate : {true, false})
    {
        SCOPED_TRACE(compensate ? "compensated" : "not compensated");
        std::vector<std::string> args = {"--notes", path("n.csv"), "--midi", path("n.mid")};
        if (!compensate)
            args.push_back("--no-compensate");
        args.insert(args.end(), {path("in.wav"), path("out.wav")});
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<CsvNote> notes = readNotes(path("n.csv"));
        ASSERT_EQ(notes.size(), 2u);
        // Within 1 ms of the hit in both runs, because the note times have the latency removed
        // even when the audio keeps it.
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_NEAR(static_cast<double>(notes[i].sample), static_cast<double>(hits[i]), 48.0);

        const MidiFileRead midi = readMidi(path("n.mid"));
        ASSERT_EQ(midi.events.size(), 4u);
        // Note lengths in ticks, in the order of the note-ons. Each note-on is paired with the
        // first later note-off of the same pitch, and the search stops there so that a later
        // note's off isn't taken as well.
        std::vector<std::uint32_t> lengths;
        for (std::size_t i = 0; i < midi.events.size(); ++i)
            if ((midi.events[i].status & 0xF0) == 0x90)
                for (std::size_t j = i + 1; j < midi.events.size(); ++j)
                    if ((midi.events[j].status & 0xF0) == 0x80 &&
                        midi.events[j].data1 == midi.events[i].data1)
                    {
                        lengths.push_back(midi.events[j].tick - midi.events[i].tick);
                        break;
                    }
        ASSERT_EQ(lengths.size(), 2u);
        // One tick is the length the writer gives a note whose off falls on the tick of its on, so
        // a longer one shows that a real note-off arrived.
        EXPECT_GT(lengths[0], 1u);
        // Both notes should last equally long. Start and end are each rounded to a tick, which can
        // make the lengths differ by one.
        EXPECT_NEAR(lengths[1], lengths[0], 1.0) << "the last note is cut short";
    }
}

// A render stopped from outside (Ctrl-C, a script's time-out) leaves no temporary file and no
// output behind, and ends by the signal it was sent.
TEST_F(RenderTest, ARenderEndedBySignalLeavesNothingBehind)
{
    for (const int signal : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(signal);
        // A minute of audio in blocks of one sample keeps the tool busy long enough for the signal
        // to reach it in the middle of the render.
        std::vector<std::string> all = {
            PALVORO_RENDER_PATH, "--demo",      "60",           "--block", "1",
            "--notes",           path("n.csv"), path("out.wav")};
        // The pointers lead into the strings of `all`, so that vector must stay alive and
        // unchanged until the spawn; the list ends with a null pointer, as posix_spawn requires.
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Once both temporary files exist the render is under way.
        bool pending = false;
        // Looks every 10 ms for up to about 30 s, so a slow machine gets time and a tool that
        // creates no files doesn't hang the test.
        for (int i = 0; i < 3000 && !pending; ++i)
        {
            pending = listing().size() == 2;
            if (!pending)
                usleep(10000);
        }
        // Not an ASSERT: leaving the test here would leave the child running and unreaped.
        EXPECT_TRUE(pending);
        kill(pid, signal);
        int status = 0;
        // Waiting for the end of the process first means the listing below is taken after its
        // clean-up.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Holds when the signal itself ended the process. A tool that caught it and then exited
        // with a status of its own would fail here, and a calling shell could not tell that it had
        // been interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(listing(), std::set<std::string>{});
    }
}

// An output that is no file, a named pipe here as a device such as /dev/null is, is written
// into and stays what it was: the tool's usual rename onto the target would have put a file in
// its place. What comes through is the whole file the same render writes.
TEST_F(RenderTest, AnOutputThatIsAPipeIsWrittenIntoAndStaysAPipe)
{
    ASSERT_EQ(mkfifo(path("pipe.wav").c_str(), 0600), 0);
    // A second name for the pipe, through which the reader is let go should nothing write into it.
    ASSERT_EQ(link(path("pipe.wav").c_str(), path("pipe-link").c_str()), 0);
    std::string piped;
    // Opening a pipe for reading blocks until a writer opens it, so the reader needs a thread of
    // its own while the tool runs.
    std::thread reader([&] { piped = slurp(path("pipe.wav")); });
    const Result intoPipe = run({"--demo", "1", path("pipe.wav")});
    // Had the tool put a file in the pipe's place, the reader would still wait on the old pipe and
    // the join below would hang. Opening the pipe for writing by its second name and closing it
    // gives the reader its end of file. If the reader has already finished, the non-blocking open
    // fails at once, and that is fine.
    const int release = open(path("pipe-link").c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0)
        close(release);
    reader.join();
    EXPECT_EQ(intoPipe.status, 0) << intoPipe.err;
    EXPECT_TRUE(fs::is_fifo(path("pipe.wav")));
    const Result intoFile = run({"--demo", "1", path("file.wav")});
    EXPECT_EQ(intoFile.status, 0) << intoFile.err;
    const std::string file = slurp(path("file.wav"));
    EXPECT_EQ(piped.size(), file.size());
    EXPECT_EQ(piped.substr(0, 4), "RIFF");
    EXPECT_EQ(listing(), (std::set<std::string>{"file.wav", "pipe-link", "pipe.wav"}));
}

// The writer's timing rules, on notes given in seconds: ticks of 1/960 s rounded to the nearest,
// note-offs before note-ons at one tick, a note shorter than a tick lengthened to one so its
// off never comes before its on, and no note left without its off.
TEST(MidiFileWriter, TicksOrderAndVelocities)
{
    // The writer's 480 ticks to a quarter note at 120 quarter notes a minute, so the cases can
    // state times as fractions of a tick.
    constexpr double tick = 1.0 / 960.0;
    using Note = nqrender::MidiNote;
    struct Case
    {
        const char* name;
        // Each note gives its time in seconds, on or off, channel index, pitch and velocity from 0
        // to 1. Note-on velocities scale by 127 and round, with 1 as the least: 0.5 gives 64, 0.25
        // gives 32 and 0 gives 1. A velocity of 0 would read as a note-off in MIDI. Note-offs are
        // expected with 64.
        std::vector<Note> notes;
        std::vector<MidiEvent> expected;
        // Where notes left open are ended: 2.0 s is tick 1920. A note that starts at or after this
        // point ends one tick after its start, so with the default of 0 a note begun at tick 480
        // ends at 481.
        double endSeconds = 0.0;
    } cases[] = {
        {"times round to the nearest tick, before zero to zero",
         {{100.4 * tick, true, 0, 36, 1.0},
          {200.6 * tick, false, 0, 36, 0.0},
          {-0.3, true, 0, 38, 1.0},
          {0.5, false, 0, 38, 0.0}},
         {{0, 0x90, 38, 127}, {100, 0x90, 36, 127}, {201, 0x80, 36, 64}, {480, 0x80, 38, 64}}},
        {"a retriggered pitch ends before it starts again at the same tick",
         {{0.0, true, 9, 36, 0.5}, {0.5, false, 9, 36, 0.0}, {0.5, true, 9, 36, 0.25}},
         {{0, 0x99, 36, 64}, {480, 0x89, 36, 64}, {480, 0x99, 36, 32}, {481, 0x89, 36, 64}}},
        {"a note-off given after a note-on at the same tick still comes first",
         {{0.5, true, 0, 40, 1.0}, {0.5, false, 0, 41, 0.0}, {0.5, true, 0, 42, 1.0}},
         {{480, 0x80, 41, 64},
          {480, 0x90, 40, 127},
          {480, 0x90, 42, 127},
          {481, 0x80, 40, 64},
          {481, 0x80, 42, 64}}},
        {"a note within one tick lasts one tick",
         {{100.1 * tick, true, 2, 50, 1.0}, {100.3 * tick, false, 2, 50, 0.0}},
         {{100, 0x92, 50, 127}, {101, 0x82, 50, 64}}},
        {"a note-off at its note-on's time lasts one tick, only for its own pitch",
         {{0.25, true, 0, 60, 1.0},
          {0.25, true, 0, 61, 1.0},
          {0.25, false, 0, 60, 0.0},
          {0.25, false, 0, 62, 0.0}},
         {{240, 0x80, 62, 64},
          {240, 0x90, 60, 127},
          {240, 0x90, 61, 127},
          {241, 0x80, 60, 64},
          {241, 0x80, 61, 64}}},
        {"velocities map to 1..127; channels and pitches are clamped",
         {{0.0, true, 0, 36, 0.0},
          {0.0, true, 0, 37, 1.0 / 127.0},
          {0.0, true, 0, 38, 2.0},
          {0.0, true, -3, 39, -1.0},
          {0.0, true, 20, 300, 0.75}},
         {{0, 0x90, 36, 1},
          {0, 0x90, 37, 1},
          {0, 0x90, 38, 127},
          {0, 0x90, 39, 1},
          {0, 0x9F, 127, 95},
          {1, 0x80, 36, 64},
          {1, 0x80, 37, 64},
          {1, 0x80, 38, 64},
          {1, 0x80, 39, 64},
          {1, 0x8F, 127, 64}}},
        {"notes the plug-in never ended stop at the end, the others as they were",
         {{0.25, true, 9, 36, 1.0},
          {0.5, true, 9, 38, 1.0},
          {0.75, false, 9, 38, 0.0},
          {1.5, true, 9, 40, 1.0}},
         {{240, 0x99, 36, 127},
          {480, 0x99, 38, 127},
          {720, 0x89, 38, 64},
          {1440, 0x99, 40, 127},
          {1920, 0x89, 36, 64},
          {1920, 0x89, 40, 64}},
         2.0},
        {"a note begun at the end still lasts a tick",
         {{2.0, true, 9, 36, 1.0}},
         {{1920, 0x99, 36, 127}, {1921, 0x89, 36, 64}},
         2.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = nqrender::makeMidiFile(c.notes, c.endSeconds);
        // The bytes are read back by the parser above, so the cases compare events and not the
        // encoding of the delta times.
        const MidiFileRead m = readMidiBytes(std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(m.format, 0);
        EXPECT_EQ(m.tracks, 1);
        EXPECT_EQ(m.division, 480);
        EXPECT_EQ(m.tempo, 500000u);
        EXPECT_TRUE(m.ended);
        // Fatal, because the loop below indexes both lists by the expected count.
        ASSERT_EQ(m.events.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(m.events[i].tick, c.expected[i].tick);
            EXPECT_EQ(m.events[i].status, c.expected[i].status);
            EXPECT_EQ(m.events[i].data1, c.expected[i].data1);
            EXPECT_EQ(m.events[i].data2, c.expected[i].data2);
        }
    }
}

} // namespace
