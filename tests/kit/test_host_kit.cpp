// A Sample layer through the test host on the built bundle: a kick track in Replace mode whose
// hits each play one copy of the kit's sample, its onset exactly on the hit.
#include "support/KitFixtures.h"

#include "engine/HitAnalysis.h"
#include "protocol/NqUiSnapshot.h"
#include "host/KitWait.h"
#include "host/TestHost.h"
#include "kit/SampleCache.h"
#include "kit/WavReader.h"
#include "model/KitState.h"
#include "model/ParamTable.h"
#include "protocol/NqMessages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace PalvoroNQ;
using namespace kitfixtures;

namespace
{

constexpr double kFs = 48000.0;
constexpr int32 kBlock = 512;

// A band-limited kick-like sample: three partials below 500 Hz under a smooth 3 ms rise that
// starts at sample 100, decayed to -87 dB at the end of the file.
double kickShape(double t)
{
    // Position in samples past the start of the rise. The 100 silent samples before it give the
    // loader a lead-in, and a negative position is plain silence, so the function can be evaluated
    // for a hit that is still to come.
    const double u = t - 100.0;
    if (u <= 0.0)
        return 0.0;
    // Raised cosine from 0 to 1 over 144 samples: at u = 72 it is 0.5, and from u = 144 on it
    // stays at 1.
    const double rise = u < 144.0 ? 0.5 - 0.5 * std::cos(std::numbers::pi * u / 144.0) : 1.0;
    const double s = u / kFs;
    return 0.6 * rise * std::exp(-s / 0.03) *
           (std::sin(2 * std::numbers::pi * 55.0 * s) +
            0.5 * std::sin(2 * std::numbers::pi * 180.0 * s) +
            0.25 * std::sin(2 * std::numbers::pi * 410.0 * s));
}

// The input: a decaying 1 kHz burst at each hit.
float burst(std::int64_t n, std::int64_t at)
{
    if (n < at)
        return 0.0f;
    // Counted from the hit, so the sine starts at phase zero. The envelope falls by a factor of e
    // every 240 samples (5 ms), and the burst is long gone when the next hit comes.
    const double k = static_cast<double>(n - at);
    return static_cast<float>(0.8 * std::exp(-k / 240.0) *
                              std::sin(2.0 * std::numbers::pi * 1000.0 * k / kFs));
}

double normalized(ParamID id, double plain)
{
    return specToNormalized(findParamSpec(id), plain);
}

TEST(HostKit, ReplaceModePlaysOneAlignedCopyOfTheSamplePerHit)
{
    TempProfile profile;
    // The cache is one shared instance, so it is emptied here and again at the end to keep entries
    // from crossing between tests.
    SampleCache::instance().clearForTesting();
    std::vector<float> shape(14400);
    for (std::size_t i = 0; i < shape.size(); ++i)
        shape[i] = static_cast<float>(kickShape(static_cast<double>(i)));
    const Bytes file = wavFile({shape}, 48000);
    writeFile(profile.user() / "samples/kick.wav", file);

    // The sample as the loader prepares it: its trim and onset place the expected copies.
    WavData wav;
    std::string error;
    ASSERT_TRUE(readWav(file, wav, error)) << error;
    const auto prepared = makeSampleData(wav, kFs, "x", file.size());
    // The trim is in seconds and the onset in samples. Both are needed in samples, because
    // together they turn a position in the prepared data back into one in kickShape.
    const double cut = prepared->trimSeconds * kFs;
    const double align = prepared->onset;

    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.startProcessing(kFs, kBlock), kResultOk);
    nqhost::ProcessBlock block({2}, {2}, kBlock);

    KitState kit;
    kit[2].present = true;
    // An absolute path: the bundle reads its own profile, not the one this test installs.
    const std::string path = (profile.user() / "samples/kick.wav").string();
    kit[2].zones.push_back(KitZone{1, 127, {KitSampleRef{path, "", 0, 0.0}}});
    const std::string text = serializeKitState(kit);
    auto message = plugin.createMessage(NqMessages::kSetKit);
    message->getAttributes()->setBinary(NqMessages::kKitJson, text.data(),
                                        static_cast<uint32>(text.size()));
    ASSERT_EQ(plugin.processorConnection()->notify(message.get()), kResultOk);

    using namespace ParamIds;
    // With the other two layers off and the humanise amounts at zero, the output should be plain,
    // equal copies of the sample, which is what the comparison at the end assumes.
    const std::pair<ParamID, double> values[] = {
        {kMode, 1.0},
        {kPhaseAlign, 1.0},
        {kSamplesLevel, normalized(kSamplesLevel, 0.0)},
        {kOutputGain, normalized(kOutputGain, 0.0)},
        {kHumaniseLevel, 0.0},
        {kHumanisePitch, 0.0},
        {kHumaniseTime, 0.0},
        {kGate, 0.0},
        {layerParamId(0, LayerSlot::kEnabled), 0.0},
        {layerParamId(1, LayerSlot::kEnabled), 0.0},
        {layerParamId(2, LayerSlot::kEnabled), 1.0},
        {layerParamId(2, LayerSlot::kSource), 0.0},
        {layerParamId(2, LayerSlot::kLevel), normalized(layerParamId(2, LayerSlot::kLevel), 0.0)},
        {layerParamId(2, LayerSlot::kVelRange),
         normalized(layerParamId(2, LayerSlot::kVelRange), 0.0)},
    };
    for (const auto& [id, value] : values)
        block.inputChanges().add(id, 0, value);
    // A block of zero samples hands over the parameter changes without rendering any audio.
    block.setNumSamples(0);
    ASSERT_EQ(plugin.process(block), kResultOk);

    NqUiSnapshot last{};
    // Rendering has to wait until the kit is in place, or the first hit could come before its
    // sample is ready.
    ASSERT_TRUE(nqhost::waitForKit(plugin, block, 30.0, &last));
    EXPECT_EQ(last.slotState[2], kNqUiSlotPresent | kNqUiSlotPlayable);
    EXPECT_EQ(last.sampleRefs[2], 1);
    EXPECT_EQ(last.missingRefs[2], 0);
    EXPECT_EQ(last.slotState[0], 0);
    const auto latency = static_cast<double>(plugin.processor()->getLatencySamples());

    // The render, with the editor open so that the hits come back in the meter blocks.
    auto open = plugin.createMessage(NqMessages::kEditorOpen);
    open->getAttributes()->setInt(NqMessages::kOpen, 1);
    ASSERT_EQ(plugin.processorConnection()->notify(open.get()), kResultOk);
    plugin.dataExchange().recordDeliveries = true;
    // The hits are 24000 samples apart and the sample is 14400 long, so copies do not overlap.
    // They also fall inside blocks: 4800 is index 192 of the block that starts at 4608.
    const std::int64_t hits[] = {4800, 28800, 52800};
    // 72192 samples. The last copy ends at 52800 + 14400 = 67200 plus the latency, which leaves
    // 4992 samples of room.
    const std::int64_t total = 141 * kBlock;
    std::vector<float> out(static_cast<std::size_t>(total));
    for (std::int64_t t = 0; t < total; t += kBlock)
    {
        block.setNumSamples(kBlock);
        for (int32 i = 0; i < kBlock; ++i)
        {
            float x = 0.0f;
            for (std::int64_t h : hits)
                x += burst(t + i, h);
            block.input(0, 0)[i] = block.input(0, 1)[i] = x;
        }
        ASSERT_EQ(plugin.process(block), kResultOk);
        for (int32 i = 0; i < kBlock; ++i)
        {
            out[static_cast<std::size_t>(t + i)] = block.output(0, 0)[i];
            // Both channels get the same input and must match exactly, so keeping only the left
            // one loses nothing.
            EXPECT_EQ(block.output(0, 1)[i], block.output(0, 0)[i]);
        }
        plugin.dataExchange().deliver();
    }
    std::vector<double> onsets;
    for (const auto& d : plugin.dataExchange().deliveries)
    {
        // Only deliveries with context 0 are read as snapshots.
        if (d.userContextID != 0)
            continue;
        NqUiSnapshot s;
        std::memcpy(static_cast<void*>(&s), d.bytes.data(), sizeof s);
        for (int32_t k = 0; k < s.hitCount; ++k)
        {
            HitRecord r;
            // Hit records are read by byte offset: record 0 at 856, record 1 at 896. These numbers
            // must follow any change to the layout of the snapshot or of HitRecord.
            std::memcpy(&r, reinterpret_cast<const char*>(&s) + 856 + 40 * k, sizeof r);
            if (r.velocity > 0.0f)
                onsets.push_back(static_cast<double>(r.onset) + r.onsetFraction);
        }
    }
    // Nothing removes duplicates, so a hit reported twice fails here just as a missed one does.
    // The test stops, because the expected signal is built from these onsets.
    ASSERT_EQ(onsets.size(), 3u);

    // Each copy: the data position `align` sounds at onset + L.
    double worst = 0.0;
    for (std::int64_t i = 0; i < total; ++i)
    {
        double expected = 0.0;
        // At i = onset + latency the argument is align + cut, the file position of the sample's
        // own onset. With a cut of 90 and an align of 40, that would be file sample 130. The
        // formula is exact at fractional positions, so the reference needs no interpolation.
        for (const double onset : onsets)
            expected += kickShape(static_cast<double>(i) - (onset + latency) + align + cut);
        worst = std::max(worst, std::fabs(out[static_cast<std::size_t>(i)] - expected));
        if (expected == 0.0 && std::fabs(out[static_cast<std::size_t>(i)]) > 1e-3)
            ADD_FAILURE() << "sound between hits at " << i;
    }
    EXPECT_LT(worst, 2e-3);
    plugin.terminate();
    SampleCache::instance().clearForTesting();
}

} // namespace
