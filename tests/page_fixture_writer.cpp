// Writes what the real controller answers the page, as JSON files for the page's own tests in
// node: the parameter objects, the value texts of every parameter at a set of normalized values,
// a meter answer from known meter blocks, an information answer, learn statuses, a preset listing
// and the names the editor binds.
//
//   palvoro-page-fixtures OUTPUT_FOLDER

#include "support/OneMonitor.h"

#include "host/HostObjects.h"
#include "host/X11Host.h"
#include "platform/Display.h"
#include "plugin/MeterSnapshot.h"
#include "plugin/PalvoroNQController.h"
#include "core/UserFolder.h"
#include "presets/PresetBindings.h"
#include "presets/PresetFormat.h"
#include "ui/MeterInfo.h"
#include "vst3/StringConvert.h"
#include "webbridge/HeadlessWebview.h"
#include "webbridge/WebviewControllerBindings.h"
#include "webbridge/WebviewPluginView.h"

#include "pluginterfaces/gui/iplugview.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

namespace
{

using namespace Steinberg;
using nlohmann::json;
namespace fs = std::filesystem;

// Values at the ends, just inside the end thresholds, at ties of list and integer steps and in
// between.
constexpr double kNormalizedValues[] = {
    0.0,     1e-10, 2e-9,  0.001,  0.01,     0.0625,       0.1,          0.125, 0.2,  0.25,
    1.0 / 3, 0.4,   0.49,  0.5,    0.51,     0.6,          2.0 / 3,      0.7,   0.75, 0.8,
    0.9,     0.99,  0.999, 0.9999, 0.999999, 0.9999999985, 0.9999999995, 1.0};

json pageCall(webbridge::HeadlessWebview& web, const std::string& method, const json& params)
{
    web.clear();
    web.postPageMessage(json({{"id", 1}, {"method", method}, {"params", params}}).dump());
    const std::string head = "window._rpc[1].resolve(";
    const std::string tail = "); delete window._rpc[1]";
    for (const auto& script : web.texts(webbridge::HeadlessWebview::Op::EvalJS))
        if (script.rfind(head, 0) == 0)
            return json::parse(
                script.substr(head.size(), script.size() - head.size() - tail.size()));
    throw std::runtime_error("no answer to " + method);
}

// Two blocks of a 48 kHz run with 256-sample slices and three hits, one of them late.
void deliverMeterBlocks(PalvoroNQ::PalvoroNQController& controller)
{
    for (int b = 0; b < 2; ++b)
    {
        NqUiSnapshot block{};
        block.format = kNqUiSnapshotFormat;
        block.sampleRate = 48000.0f;
        block.sliceSeconds = 256.0f / 48000.0f;
        block.lookahead = 240;
        block.sliceCount = 8;
        block.firstSlice = 96000 + 2048 * b;
        block.now = block.firstSlice + 2048;
        block.inPeakDb[0] = block.inPeakDb[1] = -6.0f - static_cast<float>(b);
        block.outPeakDb[0] = block.outPeakDb[1] = -3.0f;
        block.truePeakDb = -2.5f;
        block.detectorPeakDb = -12.0f;
        block.maskDb = -40.0f;
        block.hits = b == 0 ? 2 : 1;
        block.lateHits = b;
        for (int s = 0; s < 8; ++s)
        {
            block.sliceMin[s] = -0.5f + 0.01f * static_cast<float>(s);
            block.sliceMax[s] = 0.5f - 0.01f * static_cast<float>(s);
            block.sliceDetectorDb[s] = -30.0f + static_cast<float>(s);
            block.sliceMaskDb[s] = -40.0f;
        }
        block.gateFirst = 375 + 8 * b;
        block.gateCount = 8;
        for (int s = 0; s < 8; ++s)
            block.gateGains[s] = 0.125f * static_cast<float>(s);
        block.hitCount = block.hits;
        for (int h = 0; h < block.hitCount; ++h)
        {
            HitRecord& r = block.hitRecords[h];
            r.onset = block.firstSlice + 300 + 900 * h;
            r.onsetFraction = 0.5f;
            r.levelDb = -10.0f;
            r.velocity = 100.0f;
            r.flags = b == 1 ? 0x4 : 0x1;
        }
        std::lock_guard<std::mutex> lock(controller.meterMutex);
        float rate = 0.0f;
        PalvoroNQ::foldMeterBlock(controller.meters, &block, sizeof block, rate);
    }
}

void writeJson(const fs::path& path, const json& value)
{
    std::ofstream out(path);
    out << value.dump(1) << '\n';
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

using displayfixtures::OneMonitor;

// Every name the controller's editor binds on its browser, in order, so that the page can be
// held to calling only those.
void writeBoundNames(PalvoroNQ::PalvoroNQController& controller, const fs::path& folder)
{
    OneMonitor display;
    PalvoroNQ::platform::setDisplayService(&display);
    webbridge::HeadlessWebview* browser = nullptr;
    webbridge::WebviewPluginView::SetDefaultBrowserFactory(
        [&browser](const webbridge::BrowserRequest& request)
        {
            auto made = std::make_unique<webbridge::HeadlessWebview>(request.onReady, "/resources",
                                                                     request.parentWindow);
            browser = made.get();
            return made;
        });
    IPtr<IPlugView> view = owned(controller.createView("editor"));
    // The view opens its browser only with a run loop from the host's frame.
    IPtr<nqhost::RunLoop> loop = owned(new nqhost::RunLoop());
    IPtr<nqhost::PlugFrame> frame = owned(new nqhost::PlugFrame(loop, nullptr));
    if (view)
        view->setFrame(frame);
    if (!view ||
        view->attached(reinterpret_cast<void*>(0x400001), kPlatformTypeX11EmbedWindowID) !=
            kResultOk ||
        browser == nullptr)
        throw std::runtime_error("the editor did not open");
    browser->fireReady();
    json names = json::array();
    const std::string head = "(function() { var name = '";
    for (const std::string& script : browser->texts(webbridge::HeadlessWebview::Op::AddInitScript))
        if (script.rfind(head, 0) == 0)
            names.push_back(
                script.substr(head.size(), script.find('\'', head.size()) - head.size()));
    view->removed();
    view->setFrame(nullptr);
    view = nullptr;
    webbridge::WebviewPluginView::SetDefaultBrowserFactory({});
    PalvoroNQ::platform::setDisplayService(nullptr);
    writeJson(folder / "bound-names.json", names);
}

// The learn status before a run, while capturing, and analysed from twelve captures (eight loud
// hits and four quiet ones, one of them marked as bleed).
void writeLearnFixtures(PalvoroNQ::PalvoroNQController& controller, const fs::path& folder)
{
    writeJson(folder / "learn-idle.json", controller.learnStatusJson());
    controller.startLearn();
    {
        std::lock_guard<std::mutex> lock(controller.learnMutex);
        for (int i = 0; i < 12; ++i)
        {
            auto capture = std::make_unique<NqLearnCapture>();
            capture->onset = 24000.0 * (i + 1) + 0.25;
            capture->detectedPosition = capture->onset;
            capture->levelDb = i < 8 ? -8.0f - 0.5f * static_cast<float>(i) : -38.0f;
            capture->sidechainDb = i < 8 ? -40.0f : -12.0f;
            capture->sampleCount = 0;
            controller.learnCaptures.push_back(*capture);
            controller.learnLabels.push_back(i == 9 ? 0 : PalvoroNQ::kLearnLabelUnmarked);
        }
    }
    writeJson(folder / "learn-capturing.json", controller.learnStatusJson());
    controller.stopLearn();
    writeJson(folder / "learn-analysed.json", controller.learnStatusJson());
}

// The listing of a presets folder holding presets of its own, a sub-folder also called "Custom"
// with a preset of the same name as one of them, and files whose names no preset may have.
void writePresetListing(PalvoroNQ::PalvoroNQController& controller, const fs::path& folder)
{
    PalvoroNQ::PresetBindings& presets = controller.presetBindings();
    for (const char* name : {"My Kick", "Room", "Custom/Room"})
        if (!presets.savePreset(name))
            throw std::runtime_error(std::string("cannot save the preset ") + name);
    const fs::path presetsFolder =
        PalvoroNQ::utf8ToPath(PalvoroNQ::PresetBindings::presetsFolder());
    for (const char* stem : {" ", "a\\b", "line\nfeed"})
        std::ofstream(presetsFolder / (std::string(stem) + PalvoroNQ::kPresetExtension)) << "x\n";
    webbridge::HeadlessWebview web;
    presets.Bind(&web);
    writeJson(folder / "presets.json", pageCall(web, "listPresetsByCategory", json::array()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: palvoro-page-fixtures OUTPUT_FOLDER\n";
        return 2;
    }
    try
    {
        const fs::path folder = argv[1];
        fs::create_directories(folder);
        IPtr<nqhost::HostContext> host = owned(new nqhost::HostContext(nullptr));
        IPtr<PalvoroNQ::PalvoroNQController> controller =
            owned(new PalvoroNQ::PalvoroNQController());
        if (controller->initialize(host.get()) != kResultOk)
            throw std::runtime_error("the controller did not initialize");
        {
            webbridge::HeadlessWebview web;
            webbridge::WebviewControllerBindings parameters(controller.get());
            parameters.Bind(&web);
            // Every id the host sees, asked for as the page asks for its own list.
            json ids = json::array();
            for (int32 i = 0; i < controller->getParameterCount(); ++i)
            {
                Vst::ParameterInfo info{};
                controller->getParameterInfo(i, info);
                ids.push_back(info.id);
            }
            const json objects = pageCall(web, "getParameterObjects", json::array({ids}));
            writeJson(folder / "parameters.json", objects);

            json texts = json::object();
            for (const json& object : objects)
            {
                if (object.is_null())
                    continue;
                const auto id = object.at("info").at("id").get<Vst::ParamID>();
                json rows = json::array();
                std::vector<double> values(std::begin(kNormalizedValues),
                                           std::end(kNormalizedValues));
                // And a fine grid, which meets the rounding ties of the value texts.
                for (int i = 1; i < 400; ++i)
                    values.push_back(i / 400.0);
                for (const double x : values)
                {
                    Vst::String128 text{};
                    if (controller->getParamStringByValue(id, x, text) != kResultOk)
                        throw std::runtime_error("no text for " + std::to_string(id));
                    rows.push_back(json::array({x, VST3::StringConvert::convert(text)}));
                }
                texts[std::to_string(id)] = std::move(rows);
            }
            writeJson(folder / "value-texts.json", texts);
        }

        deliverMeterBlocks(*controller);
        writeJson(folder / "meters.json", PalvoroNQ::getNqMeters(*controller));
        controller->meta.label = "Kick In";
        controller->meta.drumType = 1;
        writeJson(folder / "info.json", PalvoroNQ::getNqInfo(*controller));
        writeLearnFixtures(*controller, folder);
        writePresetListing(*controller, folder);
        writeBoundNames(*controller, folder);
        controller->terminate();
    }
    catch (const std::exception& e)
    {
        std::cerr << "palvoro-page-fixtures: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
