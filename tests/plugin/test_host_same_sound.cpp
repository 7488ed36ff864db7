// The same render on every system: a fixed drum input through the loaded bundle with a Sample
// layer (a WAV file of tests/support), a Tone layer, a Noise layer with its click, the gate, MIDI
// and a learned model. Each run writes its output and notes beside the bundle's build folder
// (same-sound/render.bin); given PALVORO_SAME_SOUND_REFERENCE (the Windows run under Wine names
// the Linux run's file), it must equal that render within 1e-6, with the same notes.
#include "core/StateContainer.h"
#include "core/UserFolder.h"
#include "host/KitWait.h"
#include "host/TestHost.h"
#include "model/InstanceMeta.h"
#include "model/KitState.h"
#include "model/LearnedModel.h"
#include "model/ParamIds.h"
#include "model/ParamTable.h"
#include "protocol/NqMessages.h"

#include "pluginterfaces/vst/ivstevents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace PalvoroNQ;

namespace
{

// Renders a computed drum signal through one plugin, collects audio and notes in a Render, writes
// that to disk and, if a reference is named, compares the two sample by sample and note by note.
// The input depends on nothing but the sample index, the humanise parameters are zero and the seed
// is overwritten, so runs can be compared. The order in renderDrums matters: kit, model and
// parameters go in first, then the state is saved and reloaded with the fixed seed, and audio
// starts once the kit is ready. The file layout is shared by writeRender and readRender, which
// must change together.
constexpr double kFs = 48000.0;
constexpr int32 kBlock = 512;
constexpr std::int64_t kBlocks = 240; // 2.56 s
// 240 * 512 = 122,880 frames. The last kick starts at 107,600, which leaves 15,280 frames for its
// tail. readRender also uses this figure as the upper limit for a file's frame count.
constexpr std::int64_t kFrames = kBlocks * kBlock;

struct Note
{
    std::int32_t type = 0; // Event::kNoteOnEvent or kNoteOffEvent
    // Counted from the start of the render, not of the block: the block's first frame plus the
    // event's sample offset.
    std::int64_t position = 0;
    std::int32_t channel = 0;
    std::int32_t pitch = 0;
    float velocity = 0.0f;
};

struct Render
{
    std::vector<float> left, right;
    std::vector<Note> notes;
};

// A decaying kick at each hit with its level, snare bleed between the hits and a faint hiss.
struct DrumHit
{
    std::int64_t at;
    double level;
};
const DrumHit kKicks[] = {{2400, 0.9},  {14000, 0.55}, {26300, 0.8},  {37100, 0.35}, {49500, 0.95},
                          {61000, 0.6}, {72750, 0.75}, {84200, 0.45}, {95900, 0.85}, {107600, 0.7}};

float drumInput(std::int64_t n, double gain)
{
    // The hiss is a fast sine and not a random generator, so it is the same function of the sample
    // index in each run.
    double x = 1e-3 * std::sin(static_cast<double>(n) * 12.9898);
    for (const DrumHit& hit : kKicks)
    {
        // Hits that lie ahead add nothing; those already past are all summed, so a tail runs on
        // under the next kick.
        if (n < hit.at)
            continue;
        const double k = static_cast<double>(n - hit.at);
        // The pitch falls from 120 Hz at the hit towards 50 Hz.
        const double f = 50.0 + 70.0 * std::exp(-k / 900.0);
        x += hit.level * std::exp(-k / 3000.0) * std::sin(2.0 * std::numbers::pi * f * k / kFs);
        // The bleed starts 5800 samples after its kick, for the first one at 2400 + 5800 = 8200.
        // The closest two kicks are 10,800 samples apart, so it always begins before the next hit.
        // Its level is fixed and does not follow that of the kick.
        const double m = k - 5800.0;
        if (m >= 0.0)
            x += 0.06 * std::exp(-m / 500.0) * std::sin(2.0 * std::numbers::pi * 230.0 * m / kFs);
    }
    return static_cast<float>(gain * x);
}

// A learned kick: a 5 ms template of the input's onset and broad statistics.
LearnedModel kickModel()
{
    LearnedModel m;
    m.valid = true;
    m.fingerprintWindow = 384;
    // Energy in the lowest bands, a loud hit with a quick rise; wide spreads.
    for (std::size_t b = 0; b < kHitBandCount; ++b)
    {
        m.target.mean[b] = b < 2 ? 25.0f : -3.0f;
        m.target.sd[b] = 15.0f;
    }
    m.target.mean[kHitFeatureLevel] = -4.0f;
    m.target.sd[kHitFeatureLevel] = 8.0f;
    m.target.mean[kHitFeatureRise] = 2.0f;
    m.target.sd[kHitFeatureRise] = 4.0f;
    m.target.count = 12;
    m.f0 = 55.0f;
    m.release = 120.0f;
    m.templateRate = kFs;
    m.templateValues.resize(240);
    double energy = 0.0;
    for (std::size_t j = 0; j < m.templateValues.size(); ++j)
    {
        const double k = static_cast<double>(j);
        // The same sweep and decay as a kick of level 1 in drumInput. The two must be changed
        // together, or the template no longer resembles the hits it is to be aligned with.
        const double f = 50.0 + 70.0 * std::exp(-k / 900.0);
        const double v = std::exp(-k / 3000.0) * std::sin(2.0 * std::numbers::pi * f * k / kFs);
        m.templateValues[j] = static_cast<float>(v);
        energy += v * v;
    }
    // Scales the template so that its squares sum to 1. The sum was gathered in double precision
    // before the values are divided.
    for (float& v : m.templateValues)
        v = static_cast<float>(v / std::sqrt(energy));
    return m;
}

double normalized(ParamID id, double plain)
{
    return specToNormalized(findParamSpec(id), plain);
}

// The processor state with every random seed fixed (a fresh processor draws its own).
void fixSeed(nqhost::Plugin& plugin)
{
    // Saves the whole state, exchanges the meta chunk and loads it back into the same plugin.
    // Parameters, kit and model pass through unchanged, so they must have been handed over before
    // this runs. The function returns void for the ASSERT macros, and its caller has to check for
    // a fatal failure.
    auto saved = plugin.saveProcessorState();
    ASSERT_TRUE(saved);
    std::uint32_t version = 0;
    std::vector<StateChunk> chunks;
    ASSERT_TRUE(readStateContainer(saved->bytes(), kProcessorStateMagic, version, chunks));
    for (StateChunk& chunk : chunks)
        if (chunk.id == kChunkMeta)
            chunk.bytes = writeInstanceMeta({1, "Kick", 0x5EED5EED12345678ull, false});
    auto stream =
        nqhost::MemoryStream::create(writeStateContainer(kProcessorStateMagic, version, chunks));
    ASSERT_EQ(plugin.loadProcessorState(*stream), kResultOk);
}

void renderDrums(Render& render)
{
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.startProcessing(kFs, kBlock), kResultOk);
    nqhost::ProcessBlock block({2}, {2}, kBlock);

    // Layer A plays the kick sample (44.1 kHz, so the loader resamples it), named by its whole
    // path in the system's own form.
    const std::filesystem::path sample = std::filesystem::absolute(
        std::filesystem::path(PALVORO_TEST_SOURCE_DIR) / "support" / "pacific-kick-5.wav");
    KitState kit;
    kit[0].present = true;
    kit[0].zones.push_back(KitZone{1, 127, {KitSampleRef{pathToUtf8(sample), "", 0, 0.0}}});
    const std::string text = serializeKitState(kit);
    auto setKit = plugin.createMessage(NqMessages::kSetKit);
    setKit->getAttributes()->setBinary(NqMessages::kKitJson, text.data(),
                                       static_cast<uint32>(text.size()));
    ASSERT_EQ(plugin.processorConnection()->notify(setKit.get()), kResultOk);

    const LearnedModel model = kickModel();
    const std::vector<std::uint8_t> fprt = writeFingerprint(model);
    const std::vector<std::uint8_t> tmpl = writeTemplate(model);
    auto setModel = plugin.createMessage(NqMessages::kSetModel);
    setModel->getAttributes()->setBinary(NqMessages::kFingerprint, fprt.data(),
                                         static_cast<uint32>(fprt.size()));
    setModel->getAttributes()->setBinary(NqMessages::kTemplate, tmpl.data(),
                                         static_cast<uint32>(tmpl.size()));
    ASSERT_EQ(plugin.processorConnection()->notify(setModel.get()), kResultOk);

    using namespace ParamIds;
    const auto layer = [](int32 l, int32 slot) { return layerParamId(l, slot); };
    // The values are normalized, so the tune of 1.5 in plain units goes through the parameter's
    // spec first. Level, pitch and time humanising are set to zero to keep random variation out of
    // the render.
    const std::pair<ParamID, double> values[] = {
        {kMode, 0.0}, // Layer: the drum and the new sound mixed
        {kPhaseAlign, 1.0},
        {kDetectBleedRejection, 0.6},
        {kHumaniseLevel, 0.0},
        {kHumanisePitch, 0.0},
        {kHumaniseTime, 0.0},
        {kGate, 1.0},
        {kMidiOut, 1.0},
        {layer(0, LayerSlot::kEnabled), 1.0},
        {layer(0, LayerSlot::kSource), 0.0},
        {layer(0, LayerSlot::kTune), normalized(layer(0, LayerSlot::kTune), 1.5)},
        {layer(1, LayerSlot::kEnabled), 1.0},
        {layer(1, LayerSlot::kSource), 0.5},
        {layer(1, LayerSlot::kToneDrive), 0.4},
        {layer(2, LayerSlot::kEnabled), 1.0},
        {layer(2, LayerSlot::kSource), 1.0},
        {layer(2, LayerSlot::kClick), 0.7},
        {layer(2, LayerSlot::kPan), 0.3},
        {layer(3, LayerSlot::kEnabled), 0.0},
    };
    for (const auto& [id, value] : values)
        block.inputChanges().add(id, 0, value);
    // An empty block hands over the parameters without moving the audio on. It has to come before
    // fixSeed, which saves the state and would otherwise carry the old values.
    block.setNumSamples(0);
    ASSERT_EQ(plugin.process(block), kResultOk);
    ASSERT_NO_FATAL_FAILURE(fixSeed(plugin));

    NqUiSnapshot last{};
    // Waits until the sample layer can sound. Rendering earlier would make the result depend on
    // how fast the file was loaded. The check that follows wants exactly the two flags, present
    // and playable, and no others.
    ASSERT_TRUE(nqhost::waitForKit(plugin, block, 30.0, &last));
    ASSERT_EQ(last.slotState[0], kNqUiSlotPresent | kNqUiSlotPlayable);

    render.left.resize(kFrames);
    render.right.resize(kFrames);
    for (std::int64_t t = 0; t < kFrames; t += kBlock)
    {
        // Needed because the block was set to zero samples above.
        block.setNumSamples(kBlock);
        for (int32 i = 0; i < kBlock; ++i)
        {
            block.input(0, 0)[i] = drumInput(t + i, 1.0);
            block.input(0, 1)[i] = drumInput(t + i, 0.8);
        }
        ASSERT_EQ(plugin.process(block), kResultOk);
        std::copy_n(block.output(0, 0), kBlock, render.left.begin() + t);
        std::copy_n(block.output(0, 1), kBlock, render.right.begin() + t);
        for (int32 e = 0; e < block.outputEvents().size(); ++e)
        {
            const Event& event = block.outputEvents().at(e);
            // Only note events are kept; any other type the plugin sends is passed over.
            if (event.type == Event::kNoteOnEvent)
                render.notes.push_back({event.type, t + event.sampleOffset, event.noteOn.channel,
                                        event.noteOn.pitch, event.noteOn.velocity});
            else if (event.type == Event::kNoteOffEvent)
                render.notes.push_back({event.type, t + event.sampleOffset, event.noteOff.channel,
                                        event.noteOff.pitch, event.noteOff.velocity});
        }
    }
    plugin.terminate();
}

// "PSS1", the frame count, both channels' floats, the note count and the notes.
void writeRender(const std::filesystem::path& path, const Render& render)
{
    StateWriter w;
    w.putU32(fourCharCode("PSS1"));
    w.putU32(static_cast<std::uint32_t>(render.left.size()));
    // The channels follow one another whole and are not interleaved. With 20 notes of 20 bytes the
    // file has 12 + 2 * 122,880 * 4 + 400 = 983,452 bytes.
    for (const auto* channel : {&render.left, &render.right})
        for (float v : *channel)
            w.putF32(v);
    w.putU32(static_cast<std::uint32_t>(render.notes.size()));
    for (const Note& n : render.notes)
    {
        w.putU32(static_cast<std::uint32_t>(n.type));
        // The position fits 32 bits easily, as it stays below 122,880 apart from an event at a
        // block's very end.
        w.putU32(static_cast<std::uint32_t>(n.position));
        w.putU32(static_cast<std::uint32_t>(n.channel));
        w.putU32(static_cast<std::uint32_t>(n.pitch));
        w.putF32(n.velocity);
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(w.bytes().data()),
              static_cast<std::streamsize>(w.size()));
    ASSERT_TRUE(out.good()) << path;
}

bool readRender(const std::filesystem::path& path, Render& render)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    StateReader r(bytes);
    std::uint32_t magic = 0, frames = 0, count = 0;
    // A file that cannot be opened yields no bytes and fails at the first read. The frame count is
    // checked before the resize, so a damaged header cannot ask for a huge buffer.
    if (!r.getU32(magic) || magic != fourCharCode("PSS1") || !r.getU32(frames) || frames > kFrames)
        return false;
    render.left.resize(frames);
    render.right.resize(frames);
    for (auto* channel : {&render.left, &render.right})
        for (float& v : *channel)
            r.getF32(v);
    r.getU32(count);
    // Stops as soon as the reader fails, so a damaged count does not add millions of empty notes.
    for (std::uint32_t i = 0; i < count && r.ok(); ++i)
    {
        Note n;
        std::uint32_t type = 0, position = 0, channel = 0, pitch = 0;
        r.getU32(type);
        r.getU32(position);
        r.getU32(channel);
        r.getU32(pitch);
        r.getF32(n.velocity);
        n.type = static_cast<std::int32_t>(type);
        n.position = position;
        n.channel = static_cast<std::int32_t>(channel);
        n.pitch = static_cast<std::int32_t>(pitch);
        render.notes.push_back(n);
    }
    // The single reads above are not checked; this one test covers them all. Bytes left over also
    // count as a failure, since the file then has another layout.
    return r.ok() && r.remaining() == 0;
}

TEST(HostSameSound, DrumsThroughEveryLayerKindGateMidiAndAModelRenderAlike)
{
    Render render;
    ASSERT_NO_FATAL_FAILURE(renderDrums(render));

    // What makes the comparison worth having: a note on and off for every kick, and the three
    // layers sounding on top of the drum.
    int noteOns = 0;
    for (const Note& n : render.notes)
        noteOns += n.type == Event::kNoteOnEvent ? 1 : 0;
    // Ten kicks must give ten note-ons and 20 notes in all, so a missed hit or a double trigger
    // fails here even without a reference.
    EXPECT_EQ(noteOns, static_cast<int>(std::size(kKicks)));
    EXPECT_EQ(render.notes.size(), 2 * std::size(kKicks));
    double added = 0.0;
    for (std::int64_t i = 0; i < kFrames; ++i)
        added = std::max(
            added, std::fabs(double(render.left[static_cast<std::size_t>(i)]) - drumInput(i, 1.0)));
    EXPECT_GT(added, 0.1);

    const std::filesystem::path own =
        std::filesystem::path(PALVORO_BUNDLE_PATH).parent_path().parent_path() / "same-sound" /
        "render.bin";
    // Written before the reference is looked up, so a run without one still leaves its file for
    // another run to compare with.
    writeRender(own, render);

    const char* referencePath = std::getenv("PALVORO_SAME_SOUND_REFERENCE");
    // An empty variable counts as not set, and the test then ends here with its own checks passed.
    if (referencePath == nullptr || *referencePath == 0)
        return;
    Render reference;
    ASSERT_TRUE(readRender(referencePath, reference))
        << "no render at " << referencePath << " (the Linux Release tests write it)";
    ASSERT_EQ(reference.left.size(), render.left.size());

    double worst = 0.0;
    std::int64_t worstAt = -1, firstAt = -1, differing = 0;
    for (const auto& [mine, theirs] :
         {std::pair{&render.left, &reference.left}, std::pair{&render.right, &reference.right}})
        for (std::size_t i = 0; i < mine->size(); ++i)
        {
            const double d = std::fabs(double((*mine)[i]) - double((*theirs)[i]));
            // Counts any difference at all, while the limit below judges only the largest. The
            // positions kept are indices within a channel, and firstAt belongs to the left channel
            // unless the left is identical throughout.
            if ((*mine)[i] != (*theirs)[i])
            {
                ++differing;
                if (firstAt < 0)
                    firstAt = static_cast<std::int64_t>(i);
            }
            if (d > worst)
            {
                worst = d;
                worstAt = static_cast<std::int64_t>(i);
            }
        }
    // The decibel figure is formed only in the other branch, where worst is above zero and has a
    // logarithm. A difference of 1e-6 would print as -120 dB.
    if (differing == 0)
        std::printf("same sound: all %lld samples bit-identical\n",
                    static_cast<long long>(2 * kFrames));
    else
        std::printf("same sound: %lld of %lld samples differ, the first at %lld; the largest "
                    "difference %.3g (%.1f dB) at %lld\n",
                    static_cast<long long>(differing), static_cast<long long>(2 * kFrames),
                    static_cast<long long>(firstAt), worst, 20.0 * std::log10(worst),
                    static_cast<long long>(worstAt));
    EXPECT_LE(worst, 1e-6) << "at sample " << worstAt;

    // Must hold before the loop, which indexes both lists by the same number.
    ASSERT_EQ(render.notes.size(), reference.notes.size());
    for (std::size_t i = 0; i < render.notes.size(); ++i)
    {
        SCOPED_TRACE("note " + std::to_string(i));
        const Note& a = render.notes[i];
        const Note& b = reference.notes[i];
        EXPECT_EQ(a.type, b.type);
        // Positions must match to the sample and pitches exactly; only the velocity, a computed
        // float, has the same tolerance as the audio.
        EXPECT_EQ(a.position, b.position);
        EXPECT_EQ(a.channel, b.channel);
        EXPECT_EQ(a.pitch, b.pitch);
        EXPECT_NEAR(a.velocity, b.velocity, 1e-6);
    }
}

} // namespace
