#include "ui/MeterInfo.h"

#include "model/KitState.h"
#include "plugin/PalvoroNQController.h"
#include "core/UserFolder.h"

namespace PalvoroNQ
{

using nlohmann::json;

namespace
{

// Fills the underlying array directly, so that capacity is reserved once. The value has to start
// as json::array(): a default json is null, and get_ref to an array would throw. An empty input
// therefore gives [] and not null.
json floats(const std::vector<float>& values)
{
    json out = json::array();
    auto& array = out.get_ref<json::array_t&>();
    array.reserve(values.size());
    for (const float v : values)
        array.emplace_back(static_cast<double>(v));
    return out;
}

} // namespace

json nqMetersJson(const MeterSnapshot& m, std::int32_t armed)
{
    // Fields read from `b` belong to this one snapshot; those read from `m` come from the
    // hand-over around it.
    const NqUiSnapshot& b = m.last;
    json layers = json::array();
    for (int i = 0; i < 4; ++i)
        layers.push_back({{"active", b.activeVoices[i]},
                          {"missing", b.missingRefs[i]},
                          {"polarity", b.polarity[i]},
                          {"samples", b.sampleRefs[i]},
                          {"state", b.slotState[i]}});

    // The four slice arrays in one pass, so that they always have the same length.
    json smin = json::array(), smax = json::array(), sdet = json::array(), smask = json::array();
    // These refer to the arrays inside the four values above, so the loop fills them in place. The
    // values are moved into the answer only after the loop.
    auto& amin = smin.get_ref<json::array_t&>();
    auto& amax = smax.get_ref<json::array_t&>();
    auto& adet = sdet.get_ref<json::array_t&>();
    auto& amask = smask.get_ref<json::array_t&>();
    const std::size_t frames = m.detectorFrames.size();
    amin.reserve(frames);
    amax.reserve(frames);
    adet.reserve(frames);
    amask.reserve(frames);
    for (const MeterFrame& f : m.detectorFrames)
    {
        amin.emplace_back(static_cast<double>(f.minimum));
        amax.emplace_back(static_cast<double>(f.maximum));
        adet.emplace_back(static_cast<double>(f.detectorDb));
        amask.emplace_back(static_cast<double>(f.maskDb));
    }

    json hitList = json::array();
    auto& hits = hitList.get_ref<json::array_t&>();
    hits.reserve(m.hits.size());
    // A hit is sent as a bare array, so its order is the contract with the page: onset, level,
    // velocity, score, shift, correlation, flags. Onset and fraction are widened before they are
    // added, because a float sum would lose the fraction at large positions: 48000000 + 0.25 stays
    // 48000000.25 in a double, but a float would round it to 48000000.
    for (const HitRecord& h : m.hits)
        hits.push_back(
            json::array({static_cast<double>(h.onset) + static_cast<double>(h.onsetFraction),
                         static_cast<double>(h.levelDb), static_cast<double>(h.velocity),
                         static_cast<double>(h.score), static_cast<double>(h.shift),
                         static_cast<double>(h.correlation), static_cast<std::uint32_t>(h.flags)}));

    // Each entry is a pair that starts with a string, which is what makes nlohmann::json read the
    // outer list as an object. The slice arrays are moved in, so they are not copied. "sgate" has
    // a length of its own and its own start in "gfirst"; it is not tied to the four slice arrays.
    json out = {
        {"armed", armed},
        {"det", static_cast<double>(m.detectorPeak)},
        {"firstSlice", m.firstSlice},
        {"flags", b.flags},
        {"fresh", m.fresh},
        {"fs", static_cast<double>(b.sampleRate)},
        {"gfirst", m.gateFirst},
        {"hits", m.hitTotal},
        {"in",
         json::array({static_cast<double>(m.inPeakLeft), static_cast<double>(m.inPeakRight)})},
        {"lastVel", static_cast<double>(b.lastVelocity)},
        {"lat", b.lookahead},
        {"late", m.lateTotal},
        {"layers", std::move(layers)},
        {"learnDropped", b.learnDropped},
        {"learnSent", b.learnSent},
        {"mask", static_cast<double>(b.maskDb)},
        {"match", static_cast<double>(b.matchDb)},
        {"modelId", b.modelId},
        {"now", b.now},
        {"out",
         json::array({static_cast<double>(m.outPeakLeft), static_cast<double>(m.outPeakRight)})},
        {"sdet", std::move(sdet)},
        {"sgate", floats(m.gateGains)},
        {"sliceSec", static_cast<double>(b.sliceSeconds)},
        {"smask", std::move(smask)},
        {"smax", std::move(smax)},
        {"smin", std::move(smin)},
        {"totalHits", b.totalHits},
        {"totalLate", b.totalLateHits},
        {"tp", static_cast<double>(m.truePeak)},
    };
    out["hitList"] = std::move(hitList);
    // Without a fresh scope the key is absent, not null or empty, so a reader must test for it.
    // The curves come from the hand-over and the scalars from its last snapshot.
    if (m.scopeFresh)
        out["scope"] = {{"corr", static_cast<double>(b.scopeCorrelation)},
                        {"layers", floats(m.scopeLayers)},
                        {"offset", static_cast<double>(b.scopeOffset)},
                        {"orig", floats(m.scopeOriginal)},
                        {"polarity", b.scopePolarity},
                        {"pre", static_cast<std::uint32_t>(b.scopePre)},
                        {"seq", static_cast<std::uint32_t>(b.scopeSeq)}};
    return out;
}

json getNqMeters(PalvoroNQController& controller)
{
    // Taken once and kept in a local, because a second take would not return the same data. The
    // arm state is not part of the snapshot and is passed beside it.
    const MeterSnapshot meters = controller.takeMeterSnapshot();
    return nqMetersJson(meters, controller.recordArm);
}

json getNqInfo(PalvoroNQController& controller)
{
    const LearnedModel& model = controller.learnedModel;
    // A template can be present while the model is not valid. "learned" below is true for either,
    // whereas "hasTarget" follows `valid` alone.
    const bool hasTemplate = !model.templateValues.empty();
    // "coupling" is null when none was learned, which keeps that case apart from a coupling of 0.
    // "windowMs" converts samples to milliseconds: a window of 2048 at 48000 Hz gives 2048 * 1000
    // / 48000, about 42.7. A model without a sample rate answers 0 instead of dividing by zero.
    json modelObject = {
        {"coupling", model.hasCoupling ? json(static_cast<double>(model.coupling)) : json()},
        {"f0", static_cast<double>(model.f0)},
        {"hasBleed", model.hasBleed},
        {"hasTarget", model.valid},
        {"ring", static_cast<double>(model.release)},
        {"template", hasTemplate},
        {"windowMs",
         model.sampleRate > 0.0 ? model.fingerprintWindow * 1000.0 / model.sampleRate : 0.0},
    };

    json kit = json::array();
    for (const KitLayer& layer : controller.kitState)
    {
        // Summed over the zones: two zones with 3 and 4 samples answer "samples" 7 and "zones" 2.
        std::size_t samples = 0;
        for (const KitZone& zone : layer.zones)
            samples += zone.samples.size();
        kit.push_back({{"kit", validUtf8(layer.kit)},
                       {"name", validUtf8(layer.name)},
                       {"present", layer.present},
                       {"roundRobin", layer.random ? "random" : "cycle"},
                       {"samples", samples},
                       {"zones", layer.zones.size()}});
    }

    // "copySamples" and "userFolder" come from calls that take no instance; the other entries
    // describe this controller.
    return {
        {"copySamples", PalvoroNQController::readCopySamplesFlag()},
        {"drumType", controller.meta.drumType},
        {"keepDetection", controller.meta.keepDetection},
        {"kit", std::move(kit)},
        {"label", validUtf8(controller.meta.label)},
        {"learned", model.valid || hasTemplate},
        {"model", std::move(modelObject)},
        {"presetName", validUtf8(controller.loadedPresetName)},
        {"selectedLayer", controller.selectedLayer},
        {"userFolder", validUtf8(documentsFolder())},
    };
}

} // namespace PalvoroNQ
