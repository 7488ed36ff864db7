/*
 * Reads the user's marks and drives a whole Learn pass through the hosted plug-in. runLearnPass
 * sets the plug-in up for the learn file, hands over parameters and kit, and plays the file block
 * by block while Learn is on. It then matches the marks to the captured points, reads the
 * resulting status as JSON and applies the result. Every block is followed by a data exchange
 * delivery, on which the status read later depends. Failures leave through badInput or failed,
 * which must not return.
 */
#include "render/LearnOption.h"

#include "render/AudioFile.h"
#include "render/RenderError.h"

#include "plugin/NqDevTools.h"

#include "pluginterfaces/vst/vstspeaker.h"
#include "protocol/NqMessages.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nqrender
{

using namespace Steinberg;
using namespace Steinberg::Vst;
using PalvoroNQ::INqDevTools;

namespace
{

std::string trim(const std::string& s)
{
    const auto a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return {};
    const auto b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// The whole text must be a number: "1.5" passes, while "1.5x", an empty text, "nan", "inf" and
// "-1" do not. out is written even when the result is false.
bool parseSeconds(const std::string& text, double& out)
{
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end != nullptr && *end == '\0' && std::isfinite(out) && out >= 0.0;
}

// strtod reads something from it, "nan" and "inf" included.
bool startsWithNumber(const std::string& text)
{
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end != text.c_str();
}

nlohmann::json status(INqDevTools& tools)
{
    auto stream = nqhost::MemoryStream::create();
    if (tools.getLearnStatus(stream.get()) != kResultOk)
        failed("the plug-in could not tell its learn status");
    const auto& bytes = stream->bytes();
    // With exceptions off, a parse error yields a discarded value, which is not an object either,
    // so the one test below covers broken JSON and JSON of the wrong kind.
    nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!j.is_object())
        failed("the plug-in's learn status does not read");
    return j;
}

void sendEditorOpen(nqhost::Plugin& plugin, bool open)
{
    auto message = plugin.createMessage(NqMessages::kEditorOpen);
    if (!message || plugin.processorConnection() == nullptr)
        failed("the host cannot tell the plug-in about its editor");
    message->getAttributes()->setInt(NqMessages::kOpen, open ? 1 : 0);
    plugin.processorConnection()->notify(message.get());
}

} // namespace

std::vector<LearnMark> readLearnMarks(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        badInput("--learn-marks: cannot read " + path);
    std::vector<LearnMark> marks;
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        // Blank lines are counted too, so messages give the file's own line number, and a header
        // is accepted on the very first line only.
        ++number;
        // Trimming also takes off the carriage return that getline leaves on lines ending in CR
        // LF.
        line = trim(line);
        if (line.empty())
            continue;
        const auto comma = line.find(',');
        // Without a comma, find gives npos and substr takes the whole line as the time; the label
        // is then empty, so the line cannot pass as a mark.
        const std::string time = trim(line.substr(0, comma));
        const std::string label = comma == std::string::npos ? "" : trim(line.substr(comma + 1));
        LearnMark mark;
        const bool labelOk = label == "drum" || label == "bleed";
        if (!parseSeconds(time, mark.seconds) || !labelOk)
        {
            // A header names its columns: no number (not even "nan") and no label.
            if (number == 1 && !labelOk && !startsWithNumber(time))
                continue;
            badInput("--learn-marks " + path + ": line " + std::to_string(number) +
                     ": not 'time_s,drum' or 'time_s,bleed': '" + line + "'");
        }
        mark.drum = label == "drum";
        marks.push_back(mark);
    }
    // getline stops the loop at the end of the file and on a read error alike; bad() tells the two
    // apart, so a partly read list is not returned as complete.
    if (in.bad())
        badInput("--learn-marks: cannot read " + path);
    return marks;
}

LearnSummary runLearnPass(nqhost::Plugin& plugin, const LearnPass& pass)
{
    IPtr<INqDevTools> tools = plugin.queryController<INqDevTools>();
    if (!tools)
        failed("the plug-in offers no learn access (not a PalvoroWJ build?)");
    FileSource file(pass.file, "learn file");
    const int channels = file.channels();

    // Set up for the file, as a host does for a track of its rate and channels.
    IAudioProcessor* processor = plugin.processor();
    SpeakerArrangement arrangement = channels == 1 ? SpeakerArr::kMono : SpeakerArr::kStereo;
    SpeakerArrangement inputs[1] = {arrangement};
    SpeakerArrangement outputs[1] = {arrangement};
    // VST 3 allows bus arrangements and processing setup to change only while the component is
    // inactive, so a running plug-in is stopped first.
    if (plugin.isActive())
        plugin.stopProcessing();
    if (processor->setBusArrangements(inputs, 1, outputs, 1) != kResultTrue)
        badInput("the plug-in cannot learn from " + std::to_string(channels) + " channel(s)");
    if (plugin.setupProcessing(file.rate(), pass.block, kSample32, kRealtime) != kResultOk)
        badInput("the plug-in does not run at the learn file's rate");
    // Controller and processor hold their values separately in VST 3. The controller gets them
    // here, and the processor gets the same ones below as parameter changes at sample 0 of the
    // block.
    for (const auto& [id, value] : pass.values)
        plugin.controller()->setParamNormalized(id, value);
    if (plugin.setActive(true) != kResultOk)
        failed("the plug-in refused to be activated");
    plugin.setProcessing(true);

    nqhost::ProcessBlock block({channels}, {channels}, pass.block);
    block.context().sampleRate = file.rate();
    for (const auto& [id, value] : pass.values)
        block.inputChanges().add(id, 0, value);
    // The kit travels as serialised text in a binary attribute with its size given, and is sent
    // before Learn starts and before the first block is played.
    if (pass.kit)
    {
        const std::string text = PalvoroNQ::serializeKitState(*pass.kit);
        auto message = plugin.createMessage(NqMessages::kSetKit);
        if (message && plugin.processorConnection() != nullptr)
        {
            message->getAttributes()->setBinary(NqMessages::kKitJson, text.data(),
                                                static_cast<uint32>(text.size()));
            plugin.processorConnection()->notify(message.get());
        }
    }
    sendEditorOpen(plugin, true);
    tools->startLearn();

    auto playSilence = [&](int blocks)
    {
        for (int b = 0; b < blocks; ++b)
        {
            // The file's last block may have been short, so the full length is set again before
            // the buffers are filled with silence.
            block.setNumSamples(pass.block);
            for (int c = 0; c < channels; ++c)
                std::fill_n(block.input(0, c), pass.block, 0.0f);
            if (plugin.process(block) != kResultOk)
                failed("the plug-in failed to process");
            plugin.dataExchange().deliver();
        }
    };
    std::vector<float*> dest(static_cast<std::size_t>(channels));
    // The step is pass.block, which must be above zero or the loop would not advance. With 1300
    // frames and blocks of 512, the calls process 512, 512 and 276 frames.
    for (std::int64_t pos = 0; pos < file.frames(); pos += pass.block)
    {
        const auto n = static_cast<int>(std::min<std::int64_t>(pass.block, file.frames() - pos));
        block.setNumSamples(n);
        // The file is read straight into the block's input buffers, with no copy in between.
        for (int c = 0; c < channels; ++c)
            dest[static_cast<std::size_t>(c)] = block.input(0, c);
        file.read(dest.data(), n);
        if (plugin.process(block) != kResultOk)
            failed("the plug-in failed to process the learn file");
        // Delivered between blocks, so that the learn queue never runs full.
        plugin.dataExchange().deliver();
    }
    tools->stopLearn();
    // The captures Learn-off closes go out with the next chunk.
    playSilence(2);

    LearnSummary summary;
    if (!pass.marks.empty())
    {
        // One snapshot serves all marks, and an index into its points is the hit number given to
        // relabelLearnHit. It has to be taken after the silent blocks, or the last captures could
        // be absent from it.
        const nlohmann::json points = status(*tools)["points"];
        for (const LearnMark& mark : pass.marks)
        {
            int best = -1;
            // The limit starts at 5 ms and shrinks to the nearest point so far. For a mark at
            // 1.000 s and points at 0.990, 0.997 and 1.002 s, the first is too far, the second
            // sets 3 ms and the third wins with 2 ms. Nothing reserves a point, so two marks can
            // pick the same one.
            double bestDistance = 0.005;
            for (std::size_t i = 0; i < points.size(); ++i)
            {
                const double d = std::fabs(points[i][4].get<double>() - mark.seconds);
                if (d <= bestDistance)
                {
                    bestDistance = d;
                    best = static_cast<int>(i);
                }
            }
            if (best < 0)
                ++summary.unmatchedMarks;
            else
                tools->relabelLearnHit(best, mark.drum ? 1 : 0);
        }
    }
    // Fetched anew, since the snapshot above was taken before the marks changed any labels. A
    // status without "ok" counts as a failed analysis, and other absent fields fall back to zero
    // or false.
    const nlohmann::json s = status(*tools);
    if (!s.value("ok", false))
        badInput(s.value("message", std::string("the learn analysis failed")));
    summary.captures = s.value("count", 0);
    summary.drum = s.value("target", 0);
    summary.bleed = s.value("bleed", 0);
    summary.bleedComponent = s.value("hasBleed", false);
    summary.threshold = s.value("threshold", 0.0);
    summary.templateLearned = s.value("template", false);
    // A refusal is explained by a fresh status, because s was read before applyLearn ran.
    if (tools->applyLearn() != kResultOk)
        badInput(status(*tools).value("message", std::string("the learn result did not apply")));

    // A Sample layer's Invert follows once a kit aligned to the new model reports (at most 5 s).
    bool sampleLayer = false;
    // Looks for a layer that is present in the kit and whose parameter, 1001, 1065, 1129 or 1193
    // for layers 0 to 3, stands below 0.25 in the controller.
    if (pass.kit)
        for (int layer = 0; layer < 4; ++layer)
            sampleLayer = sampleLayer || ((*pass.kit)[static_cast<std::size_t>(layer)].present &&
                                          plugin.controller()->getParamNormalized(
                                              static_cast<ParamID>(1001 + 64 * layer)) < 0.25);
    if (summary.templateLearned && sampleLayer)
    {
        // The deadline is real time, not audio time, and steady_clock is not moved by changes to
        // the system clock. Each turn plays one silent block so that processing and delivery go on
        // while waiting; when time runs out, the pass continues without an error.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (tools->isAutoInvertPending() == kResultTrue &&
               std::chrono::steady_clock::now() < deadline)
            playSilence(1);
    }
    else
        playSilence(1); // the applied values reach the processor
    sendEditorOpen(plugin, false);
    plugin.stopProcessing();
    return summary;
}

} // namespace nqrender
