// The controller's side of a Learn run: Learn on and off in the processor, the captured hits and
// the user's marks, the analysis when it is due, the learn status for the page, applying a result
// (detection parameters, the learned model, the keep-detection flag, the Invert of the layers the
// template decides) and forgetting the model. User-interface thread only. learnMutex guards the
// run's fields against the data-exchange receiver and is never held while a message goes out or
// a parameter is set.
#include "plugin/PalvoroNQController.h"

#include "protocol/NqUiSnapshot.h"
#include "engine/Tone.h"
#include "model/ParamTable.h"

#include <cmath>

namespace PalvoroNQ
{

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

// Each layer's parameters sit in a block of 64 ids from 1000 up: layer 2 with offset 11 gives 1000
// + 128 + 11 = 1139. An offset of 64 or more would land in the next layer's block.
constexpr ParamID layerId(std::int32_t layer, std::int32_t offset)
{
    return static_cast<ParamID>(1000 + 64 * layer + offset);
}
constexpr std::int32_t kSourceOffset = 1;
constexpr std::int32_t kInvertOffset = 11;
constexpr std::int32_t kToneStartOffset = 16;
constexpr std::int32_t kToneEndOffset = 17;
constexpr std::int32_t kPitchTimeOffset = 18;

} // namespace

// Takes meterMutex, also when analyseCapturedHits calls it with learnMutex already held. Code that
// holds meterMutex must therefore not go on to take learnMutex.
float PalvoroNQController::learnSampleRate()
{
    std::lock_guard<std::mutex> lock(meterMutex);
    return meterSampleRate > 0.0f ? meterSampleRate : 48000.0f;
}

void PalvoroNQController::analyseCapturedHits()
{
    // The first capture's rate when there is one: the receiver keeps only usable rates.
    const double rate = !learnCaptures.empty() ? static_cast<double>(learnCaptures[0].sampleRate)
                                               : static_cast<double>(learnSampleRate());
    // One rate serves the whole list, so every capture is analysed as if recorded at the first
    // one's rate.
    learnResult = analyseLearnHits(learnCaptures, learnLabels, rate);
    learnAnalysed = true;
    // Records how many captures the result covers; a different list size later shows that the
    // result is out of date.
    learnAnalysedCount = learnCaptures.size();
}

void PalvoroNQController::startLearn()
{
    {
        // The inner scope releases the lock before the message goes out. The mutex is not
        // recursive, and the receiver takes it too.
        std::lock_guard<std::mutex> lock(learnMutex);
        learnCaptures.clear();
        learnLabels.clear();
        learnResult = LearnResult{};
        learnActive = true;
        learnAnalysed = false;
        learnAnalysedCount = 0;
    }
    sendLearn(true);
}

void PalvoroNQController::stopLearn()
{
    sendLearn(false);
    std::lock_guard<std::mutex> lock(learnMutex);
    learnActive = false;
    analyseCapturedHits();
}

void PalvoroNQController::cancelLearn()
{
    sendLearn(false);
    std::lock_guard<std::mutex> lock(learnMutex);
    learnActive = false;
    learnAnalysed = false;
    learnCaptures.clear();
    learnLabels.clear();
    learnResult = LearnResult{};
}

bool PalvoroNQController::relabelLearnHit(std::int32_t index, std::int32_t label)
{
    std::lock_guard<std::mutex> lock(learnMutex);
    if (index < 0 || static_cast<std::size_t>(index) >= learnCaptures.size())
        return false;
    // Fills up missing labels with -1, so that the index checked against the captures is valid
    // here as well.
    learnLabels.resize(learnCaptures.size(), kLearnLabelUnmarked);
    // Any label but 0 is stored as 1, so a label of 5 reads back as 1.
    learnLabels[static_cast<std::size_t>(index)] = label != 0 ? 1 : 0;
    analyseCapturedHits();
    return true;
}

nlohmann::json PalvoroNQController::learnStatusJson()
{
    std::lock_guard<std::mutex> lock(learnMutex);
    // The receiver keeps adding captures after Learn goes off. With 12 analysed and a 13th
    // arriving late, 13 != 12 runs the analysis again before the status is built.
    if (!learnActive && learnAnalysed && learnCaptures.size() != learnAnalysedCount)
        analyseCapturedHits();
    nlohmann::json status = nlohmann::json::object();
    status["active"] = learnActive;
    status["count"] = static_cast<std::uint64_t>(learnCaptures.size());
    status["analysed"] = learnAnalysed;
    if (!learnAnalysed)
        return status;
    const LearnResult& r = learnResult;
    const LearnedModel& m = r.model;
    status["ok"] = r.ok;
    status["message"] = r.message;
    status["target"] = r.targetCount;
    status["bleed"] = r.bleedCount;
    status["hasBleed"] = m.hasBleed;
    status["threshold"] = r.threshold;
    status["release"] = r.release;
    status["velLow"] = r.velLow;
    status["velHigh"] = r.velHigh;
    status["f0"] = r.f0;
    // Null tells the page that there is no coupling value, which a 0 could not.
    status["coupling"] =
        m.hasCoupling ? nlohmann::json(static_cast<double>(m.coupling)) : nlohmann::json(nullptr);
    status["template"] = !m.templateValues.empty();
    status["boundary50"] = (!m.valid || m.hasBleed) ? 0.0 : -3.0;
    nlohmann::json points = nlohmann::json::array();
    for (std::size_t i = 0; i < learnCaptures.size(); ++i)
    {
        const NqLearnCapture& c = learnCaptures[i];
        // The result can be shorter than the list: a relabel during an active run analyses 10
        // captures, then an 11th arrives. Such a capture shows score 0 and class 1 until the next
        // analysis.
        const double score = i < r.scores.size() ? static_cast<double>(r.scores[i]) : 0.0;
        const std::int32_t cls = i < r.classes.size() ? r.classes[i] : 1;
        const bool labelled = i < learnLabels.size() && learnLabels[i] >= 0;
        // The onset counts samples: 96,000 at a rate of 48,000 is 2 seconds. The floor of 1 keeps
        // the divisor above zero.
        const double seconds = c.onset / std::max(static_cast<double>(c.sampleRate), 1.0);
        // Only finite numbers are JSON numbers.
        auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
        points.push_back({finite(c.levelDb), finite(score), cls, labelled, finite(seconds)});
    }
    status["points"] = std::move(points);
    return status;
}

bool PalvoroNQController::applyLearn()
{
    // Works on a copy, so that learnMutex is free again before the first parameter is set.
    LearnResult r;
    {
        std::lock_guard<std::mutex> lock(learnMutex);
        if (!learnAnalysed || learnCaptures.size() != learnAnalysedCount)
            analyseCapturedHits();
        r = learnResult;
    }
    if (!r.ok)
        return false;

    auto setPlain = [this](ParamID id, double plain)
    { setParamAndNotify(id, specToNormalized(findParamSpec(id), plain)); };
    if (r.hasThreshold)
        setPlain(ParamIds::kDetectThreshold, r.threshold);
    if (r.hasRelease)
        setPlain(ParamIds::kDetectAdaptiveRelease, r.release);
    if (r.hasVelocity)
    {
        setPlain(ParamIds::kVelInLow, r.velLow);
        setPlain(ParamIds::kVelInHigh, r.velHigh);
    }

    learnedModel = r.model;
    // Both blobs must be rebuilt before sendModel, which sends them rather than learnedModel
    // itself. Without template values the second one stays empty.
    fprtBytes = writeFingerprint(learnedModel);
    tmplBytes = learnedModel.templateValues.empty() ? std::vector<std::uint8_t>{}
                                                    : writeTemplate(learnedModel);
    sendModel();
    setMetaKeepDetection(true); // sends the meta record, marks the project changed

    if (!learnedModel.templateValues.empty())
    {
        // Tone layers: the sweep as it starts at pitch 1 with the default curve and no drive,
        // against the template; a clear correlation decides the Invert.
        const std::vector<float>& tpl = learnedModel.templateValues;
        const double rate = learnedModel.templateRate;
        for (std::int32_t layer = 0; layer < 4; ++layer)
        {
            const double source = getParamNormalized(layerId(layer, kSourceOffset));
            // Normalised Source from 0.25 to 0.75 is a tone layer; below 0.25 is a sample layer,
            // handled later from a meter block. Layers above 0.75 keep their Invert.
            if (source < 0.25 || source > 0.75)
                continue;
            auto plain = [&](std::int32_t offset)
            {
                const ParamID id = layerId(layer, offset);
                return specToPlain(findParamSpec(id), getParamNormalized(id));
            };
            NqToneSettings tone;
            tone.startHz = plain(kToneStartOffset);
            tone.endHz = plain(kToneEndOffset);
            tone.timeSeconds = plain(kPitchTimeOffset) * 0.001;
            tone.curve = 0.5;
            tone.drive = 0.0;
            ToneVoice voice;
            setupToneVoice(voice, tone, rate, 1.0);
            double dot = 0.0, energy = 0.0;
            for (std::size_t i = 0; i < tpl.size(); ++i)
            {
                const double h = toneSample(voice, static_cast<double>(i) / rate);
                dot += static_cast<double>(tpl[i]) * h;
                energy += h * h;
            }
            // Only the tone's own energy is divided out, so corr lies within -1 to 1 when the
            // template has unit energy. A silent tone gives 0 and leaves Invert alone. Example:
            // dot -0.8 with energy 4 gives -0.4 and turns Invert on, while dot 0.4 gives 0.2 and
            // changes nothing.
            const double corr = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
            if (std::fabs(corr) >= 0.3)
                setParamAndNotify(layerId(layer, kInvertOffset), corr < 0.0 ? 1.0 : 0.0);
        }
        // Sample layers wait for a kit aligned to the new model (applySampleLayerPolarity).
        std::lock_guard<std::mutex> lock(meterMutex);
        // receiveMeterBlocks compares each block's model id with this one, so blocks still
        // reporting the earlier model do not settle the Invert. The lock ends with this scope,
        // before learnMutex is taken below.
        modelIdAtApply = meters.last.modelId;
        pendingAutoInvert = true;
    }

    std::lock_guard<std::mutex> lock(learnMutex);
    learnCaptures.clear();
    learnLabels.clear();
    // Hides the old learnResult from the status, which then reports only the first three fields.
    learnAnalysed = false;
    return true;
}

void PalvoroNQController::applySampleLayerPolarity(const NqUiSnapshot& block)
{
    // Cleared first, so one block decides for all layers: a layer skipped below is not tried again
    // until the next apply.
    pendingAutoInvert = false;
    for (std::int32_t layer = 0; layer < 4; ++layer)
    {
        if (getParamNormalized(layerId(layer, kSourceOffset)) >= 0.25)
            continue;
        // An empty slot or a polarity of 0 gives no answer, and the layer keeps the Invert it has.
        if ((block.slotState[layer] & kNqUiSlotPresent) == 0 || block.polarity[layer] == 0)
            continue;
        // Sets Invert outright instead of flipping it: -1 gives on and 1 gives off, whatever it
        // was before.
        setParamAndNotify(layerId(layer, kInvertOffset), block.polarity[layer] < 0 ? 1.0 : 0.0);
    }
}

void PalvoroNQController::clearLearnedModel()
{
    learnedModel = LearnedModel{};
    // Emptied before sendModel, which would otherwise send the old model again. The keep-detection
    // flag and the detection parameters stay as applyLearn left them.
    fprtBytes.clear();
    tmplBytes.clear();
    sendModel();
}

} // namespace PalvoroNQ
