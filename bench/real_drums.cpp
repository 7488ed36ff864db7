// Detection on real recorded drums: tracks built from Debian's hydrogen-drumkits samples, each
// with the list of its sample start times, rendered through palvoro-render three ways (the
// defaults; Learn on the same track without marks; Learn with eight marks), and scored against
// the truth. Run it through bench/real_drums.sh, which installs the kits when they are missing.
//
//   real_drum_bench [--kits DIR] [--render TOOL] [--jobs N] [--only TEXT] [--keep DIR] [--list]
//
// Scoring: greedy one-to-one matching of notes to true onsets at +-1 ms and +-5 ms (closest
// pairs first), precision, recall and F1 for both; the onset error (note - truth) of the +-5 ms
// pairs as median and 95th percentile of its magnitude, over all hits and over the hits that
// rise at least 10 dB above the signal just before them; and the notes within 5 ms of a bleed
// hit that match no drum hit. The render tool removes the plug-in's latency from the notes.
#include <sndfile.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{

namespace fs = std::filesystem;

constexpr double kRate = 44100.0; // every kit used here is recorded at 44.1 kHz

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// ---- Kits -------------------------------------------------------------------------------------

struct Layer
{
    std::vector<float> x; // mono, leading silence removed
    double minVelocity = 0.0;
    double maxVelocity = 1.0;
    double gain = 1.0; // the kit's own layer gain
    std::string file;
};

struct Instrument
{
    std::string name;
    std::vector<Layer> layers; // by ascending velocity
    double scale = 1.0;        // brings the loudest layer's peak to the instrument's level
};

struct Kit
{
    std::string name; // short, for the table
    std::string folder;
    std::string licence;
    Instrument kick, snare, hat;
    std::vector<Instrument> toms;
};

std::vector<float> readMono(const fs::path& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        fail("cannot read " + path.string());
    if (std::fabs(info.samplerate - kRate) > 0.5)
    {
        sf_close(f);
        fail(path.string() + ": not 44.1 kHz");
    }
    std::vector<float> frames(static_cast<std::size_t>(info.frames) *
                              static_cast<std::size_t>(info.channels));
    const sf_count_t n = sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    std::vector<float> mono(static_cast<std::size_t>(std::max<sf_count_t>(n, 0)));
    for (std::size_t i = 0; i < mono.size(); ++i)
    {
        double s = 0.0;
        for (int c = 0; c < info.channels; ++c)
            s += frames[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
        mono[i] = static_cast<float>(s / info.channels);
    }
    return mono;
}

float peakOf(const std::vector<float>& x)
{
    float p = 0.0f;
    for (float v : x)
        p = std::max(p, std::fabs(v));
    return p;
}

// The hit starts where its sample first comes within 30 dB of its peak: the recording's own
// silence, hiss and low rumble before the attack (up to 3 ms of it in some of these samples)
// are not part of the hit. Soft layers that rise slowly reach the plug-in's tenth of their peak
// up to 2.5 ms after this point.
void trimLeadingSilence(std::vector<float>& x)
{
    const float floor = peakOf(x) * 0.0316f;
    std::size_t i = 0;
    while (i < x.size() && std::fabs(x[i]) < floor)
        ++i;
    x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(i));
}

std::string tagText(const std::string& block, const std::string& tag)
{
    const std::string open = "<" + tag + ">";
    const auto a = block.find(open);
    if (a == std::string::npos)
        return {};
    const auto b = block.find("</" + tag + ">", a);
    if (b == std::string::npos)
        return {};
    return block.substr(a + open.size(), b - a - open.size());
}

struct LayerEntry
{
    std::string file;
    double minVelocity = 0.0;
    double gain = 1.0;
};
using LayerTable = std::map<std::string, std::vector<LayerEntry>>;

// drumkit.xml, read as far as needed here: each instrument's name and its layers (file and
// velocity range), or in the old format the instrument's one file.
LayerTable readDrumkitXml(
    const fs::path& xml, std::string& licence)
{
    std::ifstream in(xml);
    if (!in)
        fail("cannot read " + xml.string());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    licence = tagText(text, "license");
    if (licence.empty())
        licence = tagText(text, "licence");
    LayerTable out;
    std::size_t pos = 0;
    while ((pos = text.find("<instrument>", pos)) != std::string::npos)
    {
        const auto end = text.find("</instrument>", pos);
        const std::string block = text.substr(pos, end - pos);
        pos = end;
        const std::string name = tagText(block, "name");
        std::vector<LayerEntry> layers;
        std::size_t lp = 0;
        while ((lp = block.find("<layer>", lp)) != std::string::npos)
        {
            const auto le = block.find("</layer>", lp);
            const std::string layer = block.substr(lp, le - lp);
            lp = le;
            const std::string gain = tagText(layer, "gain");
            layers.push_back({tagText(layer, "filename"), std::atof(tagText(layer, "min").c_str()),
                              gain.empty() ? 1.0 : std::atof(gain.c_str())});
        }
        if (layers.empty() && !tagText(block, "filename").empty())
            layers.push_back({tagText(block, "filename"), 0.0, 1.0});
        if (!layers.empty())
            out[name] = layers;
    }
    return out;
}

Instrument loadInstrument(const fs::path& folder,
                          const LayerTable& xml,
                          const std::string& name, double levelDb)
{
    const auto it = xml.find(name);
    if (it == xml.end())
        fail(folder.string() + ": no instrument '" + name + "'");
    Instrument ins;
    ins.name = name;
    for (const LayerEntry& e : it->second)
    {
        Layer l;
        l.file = e.file;
        l.minVelocity = e.minVelocity;
        l.gain = e.gain;
        l.x = readMono(folder / e.file);
        trimLeadingSilence(l.x);
        ins.layers.push_back(std::move(l));
    }
    std::sort(ins.layers.begin(), ins.layers.end(),
              [](const Layer& a, const Layer& b) { return a.minVelocity < b.minVelocity; });
    for (std::size_t i = 0; i < ins.layers.size(); ++i)
        ins.layers[i].maxVelocity =
            i + 1 < ins.layers.size() ? ins.layers[i + 1].minVelocity : 1.0;
    // The loudest layer (the top one) peaks at levelDb; the others keep their recorded level.
    const float top = peakOf(ins.layers.back().x) * static_cast<float>(ins.layers.back().gain);
    ins.scale = top > 0.0f ? std::pow(10.0, levelDb / 20.0) / top : 1.0;
    return ins;
}

struct KitChoice
{
    const char* shortName;
    const char* folder;
    const char* kick;
    const char* snare;
    const char* hat;
    std::vector<const char*> toms;
};

const std::vector<KitChoice>& kitChoices()
{
    static const std::vector<KitChoice> choices = {
        {"Pacific", "BJA_Pacific", "BassDrum", "Snare", "Hi Hat Closed", {"Tom", "Floor Tom"}},
        {"MilloML3", "Millo_MultiLayered3", "Kick", "Snare Rock", "Closed HH",
         {"Tom Low", "Tom Mid", "Tom Hi"}},
        {"MilloV1", "Millo-Drums_v.1", "Kick", "Snare Rock", "Closed HH",
         {"Tom Low", "Tom Mid", "Tom Hi"}},
        // Snare 2: the first snare leads with 7 ms of noise before its attack.
        {"VariBrk", "VariBreaks", "VariBreaks Kick 1", "VariBreaks Snare 2", "VariBreaks Hat 1 Cl",
         {"VariBreaks Tom Low", "VariBreaks Tom Mid", "VariBreaks Tom Hi"}},
        // A djembe set: the bass tone is the low drum, the slap the sharp one, a bell the hat.
        {"cAfrique", "circAfrique v4", "Djembe1 Bass", "Djembe1 Slap", "Kenkeni1 Bell Hit",
         {"Dununba1 Head Hit", "Sangban1 Head Hit"}},
    };
    return choices;
}

Kit loadKit(const fs::path& root, const KitChoice& c)
{
    Kit k;
    k.name = c.shortName;
    k.folder = c.folder;
    const fs::path folder = root / c.folder;
    const auto xml = readDrumkitXml(folder / "drumkit.xml", k.licence);
    k.kick = loadInstrument(folder, xml, c.kick, -2.0);
    k.snare = loadInstrument(folder, xml, c.snare, -2.0);
    k.hat = loadInstrument(folder, xml, c.hat, -6.0);
    for (const char* t : c.toms)
        k.toms.push_back(loadInstrument(folder, xml, t, -3.0));
    return k;
}

// A hit at velocity v (0..1] plays the layer whose range holds v with its gain, scaled by the
// velocity as the drum machine plays its kits, but on a gentler curve so that soft hits stay in
// reach: 22 dB over the range for one recorded layer, none where recorded layers carry the
// dynamics.
const Layer& layerFor(const Instrument& ins, double v, double& gain)
{
    const double range = ins.layers.size() >= 3 ? 0.0 : 22.0;
    for (const Layer& l : ins.layers)
        if (v < l.maxVelocity || &l == &ins.layers.back())
        {
            gain = ins.scale * l.gain * std::pow(10.0, (v - 1.0) * range / 20.0);
            return l;
        }
    return ins.layers.back();
}

// ---- Tracks -----------------------------------------------------------------------------------

struct Hit
{
    double at = 0.0; // sample start, seconds
    double velocity = 1.0;
};

struct Track
{
    std::vector<float> main;
    std::vector<float> sidechain; // the bleed sources at their own mic; empty without bleed
    std::vector<double> truth;    // drum sample starts, in samples
    std::vector<double> velocity; // of each truth hit
    std::vector<double> bleed;    // bleed sample starts, in samples
    std::vector<double> bleedPeak; // the peak each bleed hit brings into the drum's mic
};

void place(std::vector<float>& out, const std::vector<float>& x, double gain, int64_t at)
{
    if (at < 0)
        return;
    const auto end = static_cast<std::size_t>(at) + x.size();
    if (out.size() < end)
        out.resize(end, 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i)
        out[static_cast<std::size_t>(at) + i] += static_cast<float>(gain * x[i]);
}

// Second-order Butterworth low-pass, run twice (24 dB/octave): the bleed as a mic a little
// away from the source hears it.
std::vector<float> lowPass(const std::vector<float>& x, double hz)
{
    const double w0 = 2.0 * M_PI * hz / kRate, alpha = std::sin(w0) / (2.0 * M_SQRT1_2);
    const double a0 = 1.0 + alpha, b0 = (1.0 - std::cos(w0)) / 2.0 / a0,
                 b1 = (1.0 - std::cos(w0)) / a0, a1 = -2.0 * std::cos(w0) / a0,
                 a2 = (1.0 - alpha) / a0;
    std::vector<float> y(x);
    for (int pass = 0; pass < 2; ++pass)
    {
        double z1 = 0.0, z2 = 0.0;
        for (float& v : y)
        {
            const double in = v, out = b0 * in + z1;
            z1 = b1 * in - a1 * out + z2;
            z2 = b0 * in - a2 * out;
            v = static_cast<float>(out);
        }
    }
    return y;
}

struct TrackBuilder
{
    Track track;
    std::vector<float> bleedBus; // bleed before its low-pass

    void drum(const Instrument& ins, double seconds, double v)
    {
        double g = 0.0;
        const Layer& l = layerFor(ins, v, g);
        const auto at = static_cast<int64_t>(std::llround(seconds * kRate));
        place(track.main, l.x, g, at);
        track.truth.push_back(static_cast<double>(at));
        track.velocity.push_back(v);
    }

    // A bleed hit: dbDown below the source's own level in the drum's mic, low-passed, and at
    // full level on the sidechain (the source's own mic).
    void bleed(const Instrument& ins, double seconds, double v, double dbDown)
    {
        double g = 0.0;
        const Layer& l = layerFor(ins, v, g);
        const auto at = static_cast<int64_t>(std::llround(seconds * kRate));
        place(bleedBus, l.x, g * std::pow(10.0, -dbDown / 20.0), at);
        place(track.sidechain, l.x, g, at);
        track.bleed.push_back(static_cast<double>(at));
    }

    Track finish(double lowPassHz, double tailSeconds = 1.0)
    {
        if (!bleedBus.empty())
        {
            const std::vector<float> b = lowPass(bleedBus, lowPassHz);
            if (track.main.size() < b.size())
                track.main.resize(b.size(), 0.0f);
            for (std::size_t i = 0; i < b.size(); ++i)
                track.main[i] += b[i];
            // Each bleed hit's peak in the drum's mic: its first 20 ms, low-passed.
            for (double at : track.bleed)
            {
                float peak = 0.0f;
                const auto from = static_cast<std::size_t>(at);
                for (std::size_t i = from; i < std::min(b.size(), from + static_cast<std::size_t>(0.020 * kRate)); ++i)
                    peak = std::max(peak, std::fabs(b[i]));
                track.bleedPeak.push_back(peak);
            }
        }
        const std::size_t n =
            std::max(track.main.size(), track.sidechain.size()) +
            static_cast<std::size_t>(tailSeconds * kRate);
        track.main.resize(n, 0.0f);
        if (!track.sidechain.empty())
            track.sidechain.resize(n, 0.0f);
        std::vector<std::size_t> order(track.truth.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return track.truth[a] < track.truth[b]; });
        Track t = track;
        for (std::size_t i = 0; i < order.size(); ++i)
        {
            t.truth[i] = track.truth[order[i]];
            t.velocity[i] = track.velocity[order[i]];
        }
        std::vector<std::size_t> bleedOrder(track.bleed.size());
        for (std::size_t i = 0; i < bleedOrder.size(); ++i)
            bleedOrder[i] = i;
        std::sort(bleedOrder.begin(), bleedOrder.end(),
                  [&](std::size_t a, std::size_t b) { return track.bleed[a] < track.bleed[b]; });
        for (std::size_t i = 0; i < bleedOrder.size(); ++i)
        {
            t.bleed[i] = track.bleed[bleedOrder[i]];
            if (!track.bleedPeak.empty())
                t.bleedPeak[i] = track.bleedPeak[bleedOrder[i]];
        }
        return t;
    }
};

// Velocities that visit every layer of an instrument, from soft to loud and back.
std::vector<double> layerVelocities(const Instrument& ins)
{
    std::vector<double> v;
    for (const Layer& l : ins.layers)
        v.push_back(std::min(1.0, 0.5 * (l.minVelocity + l.maxVelocity) + 0.02));
    if (v.size() < 4) // one recorded layer: the drum machine's velocity alone
        v = {0.25, 0.45, 0.65, 0.85, 1.0};
    std::vector<double> out(v);
    for (auto it = v.rbegin() + 1; it != v.rend(); ++it)
        out.push_back(*it);
    return out;
}

// Kick grooves over two bars: a pattern of eighths and sixteenths at the tempo, every layer.
Track kickGroove(const Kit& k, double bpm)
{
    TrackBuilder b;
    const double q = 60.0 / bpm, s16 = q / 4.0;
    const std::vector<int> pattern = {0, 3, 6, 8, 10, 11, 14}; // sixteenths within a bar
    const std::vector<double> v = layerVelocities(k.kick);
    std::size_t n = 0;
    double t = 0.5;
    for (int bar = 0; bar < 8; ++bar, t += 16 * s16)
        for (int step : pattern)
            b.drum(k.kick, t + step * s16, v[n++ % v.size()]);
    return b.finish(0.0);
}

// The kick with the kit's snare on the backbeat and its hat in eighths as bleed, low-passed and
// 12 to 18 dB down; a tom fill at the end of each four bars.
Track kickWithBleed(const Kit& k)
{
    TrackBuilder b;
    const double q = 60.0 / 110.0, s16 = q / 4.0;
    const std::vector<double> v = layerVelocities(k.kick);
    std::size_t n = 0;
    double t = 0.5;
    for (int bar = 0; bar < 8; ++bar, t += 16 * s16)
    {
        for (int step : {0, 6, 8, 11})
            b.drum(k.kick, t + step * s16, v[n++ % v.size()]);
        for (int step : {4, 12})
            b.bleed(k.snare, t + step * s16, 0.9, 12.0 + 2.0 * (bar % 4));
        for (int step = 0; step < 16; step += 2)
            if (bar % 4 != 3 || step < 12)
                b.bleed(k.hat, t + step * s16 + 0.004, step % 4 == 0 ? 0.9 : 0.6, 14.0);
        if (bar % 4 == 3)
            for (int step : {13, 14, 15})
                b.bleed(k.toms[static_cast<std::size_t>(step) % k.toms.size()],
                        t + step * s16, 0.8, 15.0);
    }
    return b.finish(2500.0);
}

// Sixteenth rolls at 160 bpm on the snare, crescendo and decrescendo through the layers, then
// flams (a soft grace note 25 ms before a loud main stroke) on the beats.
Track snareRollsAndFlams(const Kit& k)
{
    TrackBuilder b;
    const double q = 60.0 / 160.0, s16 = q / 4.0;
    double t = 0.5;
    for (int i = 0; i < 32; ++i)
    {
        const double x = i < 16 ? i / 15.0 : (31 - i) / 15.0;
        b.drum(k.snare, t + i * s16, 0.3 + 0.7 * x);
    }
    t += 32 * s16 + 2.0 * q;
    for (int i = 0; i < 12; ++i)
    {
        const double at = t + i * 2.0 * q;
        b.drum(k.snare, at - 0.025, 0.35);
        b.drum(k.snare, at, 1.0);
        b.drum(k.snare, at + q, 0.6); // a plain stroke between the flams
    }
    t += 24.0 * q + q;
    // The same rolls on the kick, as double-bass sixteenths.
    for (int i = 0; i < 32; ++i)
    {
        const double x = i < 16 ? i / 15.0 : (31 - i) / 15.0;
        b.drum(k.kick, t + i * s16, 0.35 + 0.65 * x);
    }
    return b.finish(0.0);
}

// Accents, mediums and ghost notes on the kick: after silence, and inside the tail of a loud
// hit (40 to 160 ms after it).
Track dynamicsInTails(const Kit& k)
{
    TrackBuilder b;
    double t = 0.5;
    for (double v : {1.0, 0.6, 0.3, 1.0, 0.6, 0.3})
    {
        b.drum(k.kick, t, v); // after silence
        t += 0.7;
    }
    for (int i = 0; i < 12; ++i)
    {
        const double gap = 0.04 + 0.01 * (i % 4) * 4.0; // 40, 80, 120, 160 ms
        const double v = i < 4 ? 0.6 : i < 8 ? 0.3 : 0.85;
        b.drum(k.kick, t, 1.0);
        b.drum(k.kick, t + gap, v);
        t += 0.8;
    }
    return b.finish(0.0);
}

// A snare mic: the snare in a groove with ghost notes, the hat's sixteenths as bleed.
Track snareWithHat(const Kit& k)
{
    TrackBuilder b;
    const double q = 60.0 / 96.0, s16 = q / 4.0;
    double t = 0.5;
    for (int bar = 0; bar < 8; ++bar, t += 16 * s16)
    {
        b.drum(k.snare, t + 4 * s16, 1.0);
        b.drum(k.snare, t + 12 * s16, 0.9);
        b.drum(k.snare, t + 7 * s16, 0.35); // ghost notes
        b.drum(k.snare, t + 10 * s16, 0.4);
        if (bar % 2 == 1)
            b.drum(k.snare, t + 15 * s16, 0.6);
        for (int step = 0; step < 16; ++step)
            if (step != 4 && step != 12)
                b.bleed(k.hat, t + step * s16 + 0.003, step % 2 == 0 ? 0.9 : 0.55,
                        12.0 + 1.5 * (step % 4));
    }
    return b.finish(6000.0);
}

struct Case
{
    std::string name;
    Track track;
};

std::vector<Case> makeCases(const std::vector<Kit>& kits)
{
    std::vector<Case> cases;
    for (const Kit& k : kits)
    {
        cases.push_back({k.name + " kick groove 90", kickGroove(k, 90.0)});
        cases.push_back({k.name + " kick groove 150", kickGroove(k, 150.0)});
        cases.push_back({k.name + " kick + snare/hat/tom bleed", kickWithBleed(k)});
        cases.push_back({k.name + " rolls + flams 160", snareRollsAndFlams(k)});
        cases.push_back({k.name + " kick accents/ghosts in tails", dynamicsInTails(k)});
        cases.push_back({k.name + " snare + hat bleed", snareWithHat(k)});
    }
    return cases;
}

// ---- Files and the render tool ---------------------------------------------------------------

void writeWav(const fs::path& path, const std::vector<float>& x)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        fail("cannot write " + path.string());
    sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
}

int run(const std::vector<std::string>& args, const fs::path& log)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return 127;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::vector<double> readNotes(const fs::path& csv)
{
    std::ifstream in(csv);
    std::vector<double> notes;
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line))
    {
        const auto a = line.find(',');
        if (a == std::string::npos)
            continue;
        notes.push_back(std::atof(line.c_str() + a + 1));
    }
    return notes;
}

// ---- Scoring ----------------------------------------------------------------------------------

struct Score
{
    bool ok = false;
    std::string error;
    int notes = 0;
    double p1 = 0, r1 = 0, f1 = 0, p5 = 0, r5 = 0, f5 = 0;
    double median = 0, p95 = 0, p95Risen = 0;
    int risen = 0;
    int bleedNotes = 0;
    std::string learn; // the render tool's learn line
};

double percentileOf(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const double x = (static_cast<double>(v.size()) - 1.0) * p;
    const auto i = static_cast<std::size_t>(x);
    return i + 1 < v.size() ? v[i] + (x - static_cast<double>(i)) * (v[i + 1] - v[i]) : v[i];
}

// Closest pairs first, each note and each truth used once. Returns, per truth, the matched
// note's index or -1.
std::vector<int> greedyMatch(const std::vector<double>& truth, const std::vector<double>& notes,
                             double tolerance)
{
    struct Pair
    {
        double d;
        int t, n;
    };
    std::vector<Pair> pairs;
    std::size_t lo = 0;
    for (std::size_t i = 0; i < truth.size(); ++i)
        for (std::size_t j = lo; j < notes.size(); ++j)
        {
            const double d = notes[j] - truth[i];
            if (d < -tolerance)
            {
                lo = j;
                continue;
            }
            if (d > tolerance)
                break;
            pairs.push_back({std::fabs(d), static_cast<int>(i), static_cast<int>(j)});
        }
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b)
              { return a.d < b.d || (a.d == b.d && (a.t < b.t || (a.t == b.t && a.n < b.n))); });
    std::vector<int> byTruth(truth.size(), -1);
    std::vector<char> used(notes.size(), 0);
    for (const Pair& p : pairs)
        if (byTruth[static_cast<std::size_t>(p.t)] < 0 && !used[static_cast<std::size_t>(p.n)])
        {
            byTruth[static_cast<std::size_t>(p.t)] = p.n;
            used[static_cast<std::size_t>(p.n)] = 1;
        }
    return byTruth;
}

// How far a hit rises above the signal just before it: the peak of the 10 ms from its start
// over the peak of the 3 ms before.
std::vector<double> risesOf(const Track& t)
{
    std::vector<double> out;
    const auto w = static_cast<int64_t>(kRate * 0.010), pre = static_cast<int64_t>(kRate * 0.003);
    for (double at : t.truth)
    {
        const auto a = static_cast<int64_t>(at);
        float before = 1e-9f, after = 1e-9f;
        for (int64_t i = std::max<int64_t>(0, a - pre); i < a; ++i)
            before = std::max(before, std::fabs(t.main[static_cast<std::size_t>(i)]));
        for (int64_t i = a; i < std::min<int64_t>(a + w, static_cast<int64_t>(t.main.size())); ++i)
            after = std::max(after, std::fabs(t.main[static_cast<std::size_t>(i)]));
        out.push_back(20.0 * std::log10(after / before));
    }
    return out;
}

Score score(const Track& t, const std::vector<double>& notes)
{
    Score s;
    s.ok = true;
    s.notes = static_cast<int>(notes.size());
    auto prf = [&](double tolMs, double& p, double& r, double& f) -> std::vector<int>
    {
        const std::vector<int> m = greedyMatch(t.truth, notes, tolMs * 0.001 * kRate);
        const auto tp =
            static_cast<double>(std::count_if(m.begin(), m.end(), [](int j) { return j >= 0; }));
        p = notes.empty() ? 0.0 : tp / static_cast<double>(notes.size());
        r = t.truth.empty() ? 0.0 : tp / static_cast<double>(t.truth.size());
        f = p + r > 0.0 ? 2.0 * p * r / (p + r) : 0.0;
        return m;
    };
    prf(1.0, s.p1, s.r1, s.f1);
    const std::vector<int> m5 = prf(5.0, s.p5, s.r5, s.f5);
    const std::vector<double> rises = risesOf(t);
    std::vector<double> errors, errorsRisen, signedErrors;
    std::vector<char> matched(notes.size(), 0);
    for (std::size_t i = 0; i < m5.size(); ++i)
    {
        if (m5[i] < 0)
            continue;
        matched[static_cast<std::size_t>(m5[i])] = 1;
        const double e = (notes[static_cast<std::size_t>(m5[i])] - t.truth[i]) / kRate * 1000.0;
        signedErrors.push_back(e);
        errors.push_back(std::fabs(e));
        if (rises[i] >= 10.0)
            errorsRisen.push_back(std::fabs(e));
    }
    s.median = percentileOf(signedErrors, 0.5);
    s.p95 = percentileOf(errors, 0.95);
    s.p95Risen = percentileOf(errorsRisen, 0.95);
    s.risen = static_cast<int>(std::count_if(rises.begin(), rises.end(),
                                             [](double r) { return r >= 10.0; }));
    for (std::size_t j = 0; j < notes.size(); ++j)
    {
        if (matched[j])
            continue;
        const bool onBleed = std::any_of(t.bleed.begin(), t.bleed.end(), [&](double b)
                                         { return std::fabs(notes[j] - b) <= 0.005 * kRate; });
        s.bleedNotes += onBleed ? 1 : 0;
    }
    return s;
}

// Two soft and two loud drum hits, four bleed hits (when there is bleed), spread over the track.
std::string marksCsv(const Track& t)
{
    std::vector<std::size_t> order(t.truth.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b)
                     { return t.velocity[a] < t.velocity[b]; });
    std::vector<std::pair<double, std::string>> marks;
    for (std::size_t k : {std::size_t{0}, std::size_t{1}})
        if (k < order.size())
            marks.emplace_back(t.truth[order[k]] / kRate, "drum");
    for (std::size_t k : {std::size_t{1}, std::size_t{2}})
        if (k <= order.size())
            marks.emplace_back(t.truth[order[order.size() - k]] / kRate, "drum");
    // Bleed marks where a user would put them: on the loudest bleed hits (those that trigger),
    // and only where they stand apart from the drum's hits and from each other: a mark takes the
    // capture within 5 ms of it, so one on a hat 4 ms after a kick would mark the kick as bleed.
    std::vector<std::size_t> bleedOrder;
    for (std::size_t i = 0; i < t.bleed.size(); ++i)
    {
        bool apart = true;
        for (double d : t.truth)
            apart = apart && std::fabs(d - t.bleed[i]) >= 0.010 * kRate;
        if (apart)
            bleedOrder.push_back(i);
    }
    std::stable_sort(bleedOrder.begin(), bleedOrder.end(), [&](std::size_t a, std::size_t b)
                     { return t.bleedPeak[a] > t.bleedPeak[b]; });
    int bleedMarks = 0;
    for (std::size_t i : bleedOrder)
    {
        bool alone = true;
        for (const auto& [at, label] : marks)
            alone = alone && std::fabs(at * kRate - t.bleed[i]) >= 0.010 * kRate;
        if (alone && bleedMarks++ < 4)
            marks.emplace_back(t.bleed[i] / kRate, "bleed");
    }
    std::string out = "time_s,label\n";
    for (const auto& [s, label] : marks)
    {
        char line[64];
        std::snprintf(line, sizeof line, "%.6f,%s\n", s, label.c_str());
        out += line;
    }
    return out;
}

const char* const kWays[3] = {"defaults", "learn", "learn+marks"};

Score renderAndScore(const fs::path& tool, const fs::path& dir, const Case& c, int way)
{
    const fs::path in = dir / "main.wav";
    const fs::path notes = dir / (std::string(kWays[way]) + ".notes.csv");
    const fs::path log = dir / (std::string(kWays[way]) + ".log");
    std::vector<std::string> args = {tool.string(), "--notes", notes.string()};
    if (!c.track.sidechain.empty())
        args.insert(args.end(), {"--sidechain", (dir / "sidechain.wav").string()});
    if (way >= 1)
        args.insert(args.end(), {"--learn", in.string()});
    if (way == 2)
        args.insert(args.end(), {"--learn-marks", (dir / "marks.csv").string()});
    args.insert(args.end(), {in.string(), (dir / (std::string(kWays[way]) + ".out.wav")).string()});
    Score s;
    const int rc = run(args, log);
    std::ifstream logIn(log);
    std::string line, last;
    while (std::getline(logIn, line))
    {
        if (line.rfind("learn:", 0) == 0)
            s.learn = line.substr(7);
        last = line;
    }
    if (rc != 0)
    {
        s.error = last;
        return s;
    }
    const std::string learn = s.learn;
    s = score(c.track, readNotes(notes));
    s.learn = learn;
    return s;
}

void listKits(const std::vector<Kit>& kits)
{
    for (const Kit& k : kits)
    {
        std::printf("%s (%s), licence: %s\n", k.name.c_str(), k.folder.c_str(), k.licence.c_str());
        auto show = [](const Instrument& ins)
        {
            std::printf("  %-22s", ins.name.c_str());
            for (const Layer& l : ins.layers)
            {
                double g = 0.0;
                const double v = std::min(1.0, 0.5 * (l.minVelocity + l.maxVelocity) + 0.02);
                layerFor(ins, v, g);
                std::printf(" %s@%.2f %.1fdB", l.file.c_str(), v,
                            20.0 * std::log10(peakOf(l.x) * g + 1e-12));
            }
            std::printf("\n");
        };
        show(k.kick);
        show(k.snare);
        show(k.hat);
        for (const Instrument& t : k.toms)
            show(t);
    }
}

} // namespace

int main(int argc, char** argv)
{
    fs::path kitsDir = "/usr/share/hydrogen/data/drumkits";
    fs::path tool;
    fs::path keep;
    std::string only;
    int jobs = 6;
    bool list = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        auto value = [&]() -> std::string
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--kits")
            kitsDir = value();
        else if (a == "--render")
            tool = value();
        else if (a == "--jobs")
            jobs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--only")
            only = value();
        else if (a == "--keep")
            keep = value();
        else if (a == "--list")
            list = true;
        else
        {
            std::fprintf(stderr, "usage: real_drum_bench [--kits DIR] [--render TOOL] [--jobs N] "
                                 "[--only TEXT] [--keep DIR] [--list]\n");
            return 2;
        }
    }
    try
    {
        if (tool.empty())
            tool = fs::canonical("/proc/self/exe").parent_path().parent_path() / "palvoro-render";
        std::vector<Kit> kits;
        for (const KitChoice& c : kitChoices())
            kits.push_back(loadKit(kitsDir, c));
        if (list)
        {
            listKits(kits);
            return 0;
        }
        std::vector<Case> cases;
        for (Case& c : makeCases(kits))
            if (only.empty() || c.name.find(only) != std::string::npos)
                cases.push_back(std::move(c));

        const fs::path work = keep.empty() ? fs::temp_directory_path() /
                                                 ("real-drums-" + std::to_string(getpid()))
                                           : keep;
        std::vector<fs::path> dirs;
        for (std::size_t i = 0; i < cases.size(); ++i)
        {
            const fs::path dir = work / ("case" + std::to_string(i));
            fs::create_directories(dir);
            writeWav(dir / "main.wav", cases[i].track.main);
            if (!cases[i].track.sidechain.empty())
                writeWav(dir / "sidechain.wav", cases[i].track.sidechain);
            std::ofstream(dir / "marks.csv") << marksCsv(cases[i].track);
            std::ofstream truth(dir / "truth.csv");
            truth << "time_s,velocity\n";
            for (std::size_t h = 0; h < cases[i].track.truth.size(); ++h)
                truth << cases[i].track.truth[h] / kRate << "," << cases[i].track.velocity[h]
                      << "\n";
            std::ofstream bleed(dir / "bleed.csv");
            bleed << "time_s\n";
            for (double b : cases[i].track.bleed)
                bleed << b / kRate << "\n";
            dirs.push_back(dir);
        }

        std::vector<Score> scores(cases.size() * 3);
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> pool;
        for (int j = 0; j < jobs; ++j)
            pool.emplace_back(
                [&]
                {
                    for (std::size_t k; (k = next++) < scores.size();)
                        scores[k] = renderAndScore(tool, dirs[k / 3], cases[k / 3],
                                                   static_cast<int>(k % 3));
                });
        for (std::thread& t : pool)
            t.join();

        std::printf("%-34s %-11s %4s %5s | %5s %5s %5s | %5s %5s %5s | %6s %5s %5s %3s | %3s | %s\n",
                    "case", "way", "true", "notes", "P1", "R1", "F1@1", "P5", "R5", "F1@5",
                    "med", "p95", "p95r", "nr", "bl", "learn");
        int belowGoal = 0, belowDefaults = 0;
        for (std::size_t i = 0; i < cases.size(); ++i)
            for (int w = 0; w < 3; ++w)
            {
                const Score& s = scores[i * 3 + static_cast<std::size_t>(w)];
                const char* name = w == 0 ? cases[i].name.c_str() : "";
                if (!s.ok)
                {
                    std::printf("%-34s %-11s %4zu failed: %s\n", name, kWays[w],
                                cases[i].track.truth.size(), s.error.c_str());
                    continue;
                }
                std::printf("%-34s %-11s %4zu %5d | %5.3f %5.3f %5.3f | %5.3f %5.3f %5.3f | "
                            "%6.2f %5.2f %5.2f %3d | %3d | %s\n",
                            name, kWays[w], cases[i].track.truth.size(), s.notes, s.p1, s.r1,
                            s.f1, s.p5, s.r5, s.f5, s.median, s.p95, s.p95Risen, s.risen,
                            s.bleedNotes, s.learn.c_str());
                if (w == 1 && s.f1 < 0.95)
                    ++belowGoal;
                if (w >= 1 && scores[i * 3].ok && s.f1 < scores[i * 3].f1 - 1e-9)
                    ++belowDefaults;
            }
        std::printf("\nP/R/F1 at +-1 ms and +-5 ms; med = median onset error (ms, note - truth), "
                    "p95 = 95th percentile of |error|,\np95r = the same over the nr hits that "
                    "rise >= 10 dB above the 3 ms before them; bl = notes on bleed hits.\n");
        std::printf("cases: %zu; Learn without marks below F1@1 0.95: %d; Learn below the "
                    "defaults (F1@1): %d\n",
                    cases.size(), belowGoal, belowDefaults);
        if (keep.empty())
            fs::remove_all(work);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "real_drum_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
