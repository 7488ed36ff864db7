// The render tool as scripts use it: a file in, a file out, its errors and its listings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Starts the built render tool as a child process on small WAV files and judges it by its exit
// status, its captured output and the files it leaves. The fixture gives each test its own
// temporary folder, which holds inputs, results and the two capture files, and removes it
// afterwards. A test typically writes inputs with the WAV writer, calls the fixture's run step,
// then parses what came out with the chunk reader or the line splitter. The environment declared
// here is handed on to the child unchanged.
extern char** environ;

namespace
{

namespace fs = std::filesystem;

// The path is compiled in through a macro. Normalising is purely textual and never touches the
// disk, so it also works when the tool is absent and SetUp can report that.
fs::path toolPath()
{
    return fs::path(PALVORO_RENDER_PATH).lexically_normal();
}

struct Result
{
    // Stays -1 when the tool could not be started or did not exit normally, so a crash can match
    // neither the 0 nor the 2 the tests expect.
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error. Binary mode matters because
// WAV and MIDI bytes pass through here too.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RenderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(toolPath())) << toolPath() << " is not built";
        // mkdtemp replaces the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/palvoro-render-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the tool without a shell, its output captured in files.
    Result run(const std::vector<std::string>& args)
    {
        // Owns the argument strings while argv only points into them. The pointers are taken after
        // the last insert, because growing the vector would move the strings.
        std::vector<std::string> all = {toolPath().string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        // The argument array must end in a null pointer, as for any exec-style call.
        argv.push_back(nullptr);
        const std::string outPath = (dir / "stdout.txt").string();
        const std::string errPath = (dir / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 1 and 2 are opened in the child only. O_TRUNC keeps a second run in the same
        // test from seeing the first one's output, and with files there is no pipe that could fill
        // up and block the child.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = 0;
        Result result;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        {
            int status = 0;
            // The capture files are complete only once the child has ended, so the wait comes
            // before they are read.
            waitpid(pid, &status, 0);
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        result.out = slurp(outPath);
        result.err = slurp(errPath);
        return result;
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
};

// A float WAV file of `channels` interleaved channels.
void writeWav(const std::string& path, int rate, int channels, const std::vector<float>& samples)
{
    std::ofstream out(path, std::ios::binary);
    // Both helpers write the host's byte order, which matches WAV's little-endian fields on a
    // little-endian machine.
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36. With 4800 mono samples it is 36 + 19200 = 19236.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3); // IEEE float
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    // Bytes per second, then bytes per frame: stereo at 44100 gives 352800 and 8.
    u32(static_cast<std::uint32_t>(rate * channels * 4));
    u16(static_cast<std::uint16_t>(channels * 4));
    u16(32);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

struct Wav
{
    int format = 0, channels = 0, rate = 0, bits = 0;
    std::vector<float> samples;
};

// Walks the chunks, so that extra ones (such as a peak chunk) are skipped.
Wav readWav(const std::string& path)
{
    const std::string bytes = slurp(path);
    Wav wav;
    const auto u32 = [&](std::size_t at)
    {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    const auto u16 = [&](std::size_t at)
    {
        std::uint16_t v = 0;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    // The all-zero result marks a file that is not RIFF/WAVE; the callers' checks on rate and
    // channels then fail.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return wav;
    for (std::size_t at = 12; at + 8 <= bytes.size();)
    {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt ")
        {
            wav.format = u16(at + 8);
            wav.channels = u16(at + 10);
            wav.rate = static_cast<int>(u32(at + 12));
            // Offset 22 is the 8-byte chunk header plus 14 bytes into the format body.
            wav.bits = u16(at + 22);
        }
        else if (id == "data" && wav.bits == 32)
        {
            // Reached only after a format chunk has given 32 bits. The declared size is cut to the
            // bytes really present and rounded down to whole samples.
            wav.samples.resize(std::min<std::size_t>(size, bytes.size() - at - 8) / 4);
            std::memcpy(wav.samples.data(), bytes.data() + at + 8, wav.samples.size() * 4);
        }
        // Chunks are padded to even length and the pad byte is not in the size: a chunk of 5 bytes
        // advances by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return wav;
}

// A final newline adds no empty entry and an unterminated last line still counts: "a\nb\n" and
// "a\nb" both give two, an empty text none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

TEST_F(RenderTest, RoundTripKeepsFormatAndLengthAndBypassGivesTheInputBack)
{
    // A stereo file at 44.1 kHz: two sines, so the channels can be told apart.
    const int rate = 44100, frames = 30000;
    std::vector<float> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i)
    {
        samples[static_cast<std::size_t>(2 * i)] = 0.5f * std::sin(0.01f * static_cast<float>(i));
        samples[static_cast<std::size_t>(2 * i + 1)] =
            0.25f * std::sin(0.03f * static_cast<float>(i));
    }
    writeWav(path("in.wav"), rate, 2, samples);

    // Neither size divides 30000 frames: 512 leaves 304 over and 37 leaves 30, so the end of the
    // file falls inside a block.
    for (const char* block : {"512", "37"})
    {
        SCOPED_TRACE(block);
        const Result r =
            run({"--set", "Bypass=On", "--block", block, path("in.wav"), path("out.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("input: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("latency: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("real-time factor"), std::string::npos) << r.out;

        const Wav out = readWav(path("out.wav"));
        EXPECT_EQ(out.rate, rate);
        EXPECT_EQ(out.channels, 2);
        // Fatal, because the loop below indexes the output by the input's length.
        ASSERT_EQ(out.samples.size(), samples.size());
        // Bypassed and latency compensated, the output is the input once any ramp has passed.
        double worst = 0.0;
        for (std::size_t i = 2 * 4410; i < samples.size(); ++i)
            worst = std::max(worst, std::fabs(static_cast<double>(out.samples[i] - samples[i])));
        // Tight enough to catch a latency error of one frame, which would shift the first sine by
        // up to about 0.5 * 0.01 = 0.005.
        EXPECT_LT(worst, 1e-5);
    }
}

TEST_F(RenderTest, BadInputIsOneErrorLineAndNoOutput)
{
    // A valid input, so that the cases using it can fail only for the reason they name.
    writeWav(path("in.wav"), 48000, 1, std::vector<float>(4800, 0.0f));
    std::ofstream(path("junk.wav")) << "not a wave file";
    writeWav(path("quad.wav"), 48000, 4, std::vector<float>(4800 * 4, 0.0f));
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"missing input", {path("nothing.wav"), path("out.wav")}},
        {"unreadable input", {path("junk.wav"), path("out.wav")}},
        {"four channels", {path("quad.wav"), path("out.wav")}},
        {"missing sidechain",
         {"--sidechain", path("nothing.wav"), path("in.wav"), path("out.wav")}},
        {"unknown parameter", {"--set", "No Such Knob=1", path("in.wav"), path("out.wav")}},
        {"value that does not parse", {"--set", "Mode=Sideways", path("in.wav"), path("out.wav")}},
        {"set without a value", {"--set", "Mode", path("in.wav"), path("out.wav")}},
        {"block of zero", {"--block", "0", path("in.wav"), path("out.wav")}},
        {"block not a number", {"--block", "many", path("in.wav"), path("out.wav")}},
        {"no output named", {path("in.wav")}},
        {"demo with an input", {"--demo", "1", path("in.wav"), path("out.wav")}},
        {"unknown option", {"--louder", path("in.wav"), path("out.wav")}},
        {"missing plug-in", {"--plugin", path("none.vst3"), path("in.wav"), path("out.wav")}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        // rfind with position 0 tries only the start of the text, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("palvoro-render: ", 0), 0u) << r.err;
        // The cases share one folder, so an output left by one of them fails the later ones as
        // well.
        EXPECT_FALSE(fs::exists(path("out.wav")));
    }
}

TEST_F(RenderTest, ListsEveryParameter)
{
    const Result r = run({"--list-params"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = lines(r.out);
    // An exact count: adding or removing a parameter means changing it. Being fatal, it also
    // guards rows.front() below.
    ASSERT_EQ(rows.size(), 136u);
    for (const std::string& row : rows)
    {
        int tabs = 0;
        for (char c : row)
            tabs += c == '\t' ? 1 : 0;
        // Four tabs make five columns in each row.
        EXPECT_EQ(tabs, 4) << row;
    }
    EXPECT_EQ(rows.front().rfind("1\tBypass\t", 0), 0u) << rows.front();
}

TEST_F(RenderTest, DemoTrackIsRepeatableAndWritesItsTruthAndNotes)
{
    const Result first = run({"--demo", "4", "--demo-truth", path("truth1.csv"), "--notes",
                              path("notes.csv"), "--midi", path("notes.mid"), path("demo.wav")});
    ASSERT_EQ(first.status, 0) << first.err;
    // Run without the notes and MIDI options, so the equal truth files also show that those
    // options leave the truth alone.
    const Result second =
        run({"--demo", "4", "--demo-truth", path("truth2.csv"), path("demo2.wav")});
    ASSERT_EQ(second.status, 0) << second.err;

    const Wav demo = readWav(path("demo.wav"));
    EXPECT_EQ(demo.rate, 48000);
    EXPECT_EQ(demo.channels, 1);
    EXPECT_EQ(demo.samples.size(), 4u * 48000u);

    const std::string truth = slurp(path("truth1.csv"));
    EXPECT_EQ(truth, slurp(path("truth2.csv")));
    const std::vector<std::string> rows = lines(truth);
    ASSERT_GE(rows.size(), 4u); // the header and at least three kicks
    EXPECT_EQ(rows[0], "time_s,level_db");
    // Below zero, so that a first kick at exactly 0 s passes the strict comparison, which rejects
    // duplicate times.
    double lastTime = -1.0;
    for (std::size_t i = 1; i < rows.size(); ++i)
    {
        double time = 0.0, level = 0.0;
        ASSERT_EQ(std::sscanf(rows[i].c_str(), "%lf,%lf", &time, &level), 2) << rows[i];
        EXPECT_GT(time, lastTime);
        EXPECT_GE(level, -22.0);
        EXPECT_LE(level, -3.0);
        lastTime = time;
    }
    // The times rise strictly, so checking the last one bounds them all by the four seconds asked
    // for.
    EXPECT_LT(lastTime, 4.0);

    // at() throws on an empty file, which fails the test instead of reading past the end.
    EXPECT_EQ(lines(slurp(path("notes.csv"))).at(0), "time_s,sample,note,velocity");
    EXPECT_EQ(slurp(path("notes.mid")).substr(0, 4), "MThd");
    EXPECT_NE(first.out.find("kicks found: "), std::string::npos) << first.out;
}

} // namespace
