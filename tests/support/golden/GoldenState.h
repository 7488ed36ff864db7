#pragma once

// The golden state files beside this header and what they must read back as.
//
// The files were written once, by the code of main at 5639ff8 (4 January 2027), with
//   build/tests/test_host_golden_state --gtest_also_run_disabled_tests
//       --gtest_filter=GoldenState.DISABLED_WriteFixtures
// run from the source tree's root (GoldenWriter.h beside this file does the work; the processor
// blob comes from the loaded bundle, the controller blob, the preset and the kit from the
// controller run in-process). They are never written again: a change that makes the tests in
// tests/test_host_golden_state.cpp fail breaks projects, presets and kits users already keep.
//
//   processor.pnq1          the processor's state blob: PARM, META, KIT , FPRT and TMPL
//   controller.pnqg         the controller's state blob: UISZ, VIEW and PRST
//   Golden.palvoronqpreset  a preset with two kit-layer lines and one single-sample line
//   kits/Golden/kit.json    the user kit the preset's kit lines name (layers Kick and Snare)
//
// The samples are not kept: they are the small clicks below, written again where a test needs
// them, under the names the kit and the slots give.

#include "support/KitFixtures.h"

#include "model/KitState.h"
#include "model/LearnedModel.h"
#include "model/InstanceMeta.h"
#include "plugin/LoadedPresetRecord.h"
#include "model/ParamTable.h"
#include "presets/PresetFormat.h"
#include "ui/UiSize.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace golden
{

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline fs::path folder()
{
    return fs::path(PALVORO_TEST_SOURCE_DIR) / "support" / "golden";
}

inline constexpr const char* kPresetName = "Golden";
inline constexpr const char* kKitName = "Golden";
inline constexpr std::int32_t kSelectedLayer = 2;

// Every parameter away from its default where it can be: list, integer and toggle parameters on
// one of their steps, the others on a normalized value that a float holds exactly.
inline float paramValue(PalvoroNQ::ParamID id)
{
    using PalvoroNQ::ParamKind;
    const PalvoroNQ::ParamSpec& spec = PalvoroNQ::findParamSpec(id);
    const int i = PalvoroNQ::paramIndexFor(id);
    switch (spec.kind)
    {
    case ParamKind::List:
        return static_cast<float>(PalvoroNQ::specToNormalized(spec, (i + 1) % spec.count));
    case ParamKind::Toggle:
        return static_cast<float>(PalvoroNQ::specToNormalized(spec, (i + 1) % 2));
    case ParamKind::Integer:
    {
        const int steps = static_cast<int>(spec.max - spec.min) + 1;
        return static_cast<float>(
            PalvoroNQ::specToNormalized(spec, spec.min + (i * 13 + 1) % steps));
    }
    default:
        return static_cast<float>((i * 37) % 97 + 1) / 128.0f;
    }
}

// The seed is the one a fresh processor would have drawn; the state keeps it from then on.
inline PalvoroNQ::InstanceMeta meta()
{
    return {3, "Kick In \xC3\x98 22\"", 0x0123456789ABCDEFull, true};
}

inline PalvoroNQ::LearnedModel model()
{
    PalvoroNQ::LearnedModel m;
    m.sampleRate = 48000.0;
    m.fingerprintWindow = 384;
    m.valid = true;
    m.hasBleed = true;
    m.hasCoupling = true;
    for (std::size_t k = 0; k < m.target.mean.size(); ++k)
    {
        m.target.mean[k] = -30.0f + 1.5f * static_cast<float>(k);
        m.target.sd[k] = 3.0f + 0.25f * static_cast<float>(k);
        m.bleed.mean[k] = -42.0f + 0.5f * static_cast<float>(k);
        m.bleed.sd[k] = 6.0f - 0.125f * static_cast<float>(k);
    }
    m.target.count = 24;
    m.bleed.count = 9;
    m.coupling = -6.5f;
    m.f0 = 61.5f;
    m.release = 180.25f;
    m.templateRate = 48000.0;
    // 5 ms: a decaying cosine with unit energy.
    std::vector<float> t(240);
    double energy = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i)
    {
        const double x = static_cast<double>(i);
        t[i] =
            static_cast<float>(std::exp(-x / 60.0) * std::cos(2.0 * 3.14159265358979 * x / 40.0));
        energy += static_cast<double>(t[i]) * t[i];
    }
    for (float& v : t)
        v = static_cast<float>(v / std::sqrt(energy));
    m.templateValues = std::move(t);
    return m;
}

inline PalvoroNQ::UiSizeState uiSize()
{
    return {PalvoroNQ::kUiModeFixed, 1.25, 1500, 900};
}

// The three samples, by their names in "samples".
struct Sample
{
    const char* name;
    Bytes bytes;
};
inline std::vector<Sample> samples()
{
    return {{"kick.wav", kitfixtures::sampleBytes(0.8f, 96)},
            {"kick-soft.wav", kitfixtures::sampleBytes(0.4f, 80)},
            {"snare.wav", kitfixtures::sampleBytes(0.6f, 72)}};
}

inline PalvoroNQ::KitSampleRef sampleRef(const std::string& file, const Bytes& bytes, double gainDb)
{
    return {file, kitfixtures::digestOf(bytes), bytes.size(), gainDb};
}

// The slots before the kit was saved: the samples where the user picked them.
inline PalvoroNQ::KitState pickedSlots(const std::string& prefix = "samples/")
{
    const std::vector<Sample> s = samples();
    PalvoroNQ::KitState slots;
    slots[0].present = true;
    slots[0].name = "Kick";
    slots[0].random = true;
    slots[0].velocityCrossfade = 12.5;
    slots[0].zones = {{1, 90, {sampleRef(prefix + s[1].name, s[1].bytes, -3.5)}},
                      {91,
                       127,
                       {sampleRef(prefix + s[0].name, s[0].bytes, 1.25),
                        sampleRef(prefix + s[1].name, s[1].bytes, 0.0)}}};
    slots[1].present = true;
    slots[1].name = "Snare";
    slots[1].zones = {{1, 127, {sampleRef(prefix + s[2].name, s[2].bytes, 0.0)}}};
    return slots;
}

// The kit's two layers as reading "kits/Golden/kit.json" in the user folder gives them.
inline PalvoroNQ::KitLayer kitLayer(std::size_t slot)
{
    PalvoroNQ::KitLayer layer = pickedSlots()[slot];
    const std::string sub = std::string("kits/Golden/layer") + char('A' + slot) + "/";
    for (PalvoroNQ::KitZone& zone : layer.zones)
        for (PalvoroNQ::KitSampleRef& ref : zone.samples)
            ref.file = sub + fs::path(ref.file).filename().string();
    layer.kit = "kits/Golden/kit.json#" + layer.name;
    return layer;
}

// The slot the preset's single-sample line makes.
inline PalvoroNQ::KitLayer singleSampleLayer()
{
    const std::vector<Sample> s = samples();
    PalvoroNQ::KitLayer layer;
    layer.present = true;
    layer.name = "snare";
    layer.zones = {{1, 127, {{"samples/snare.wav", kitfixtures::digestOf(s[2].bytes), 0, 0.0}}}};
    return layer;
}

// The four slots the processor blob and the preset hold.
inline PalvoroNQ::KitState slots()
{
    PalvoroNQ::KitState state;
    state[0] = kitLayer(0);
    state[1] = kitLayer(1);
    state[2] = singleSampleLayer();
    return state;
}

inline PalvoroNQ::PresetSnapshot presetSnapshot()
{
    PalvoroNQ::PresetSnapshot snapshot;
    for (const PalvoroNQ::ParamID id : PalvoroNQ::presetParamIds())
        snapshot[static_cast<std::int32_t>(id)] = paramValue(id);
    return snapshot;
}

// Writes the samples into the user folder's "samples" and the kit's layer folders.
inline void writeSamples(const fs::path& user)
{
    for (const Sample& s : samples())
        kitfixtures::writeFile(user / "samples" / s.name, s.bytes);
    for (std::size_t slot = 0; slot < 2; ++slot)
        for (const PalvoroNQ::KitZone& zone : kitLayer(slot).zones)
            for (const PalvoroNQ::KitSampleRef& ref : zone.samples)
                for (const Sample& s : samples())
                    if (fs::path(ref.file).filename() == s.name)
                        kitfixtures::writeFile(user / ref.file, s.bytes);
}

inline Bytes readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace golden
