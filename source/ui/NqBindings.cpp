#include "ui/NqBindings.h"

#include "PalvoroVersion.h"
#include "kit/KitState.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/UserFolder.h"
#include "ui/EditorServices.h"
#include "ui/MeterInfo.h"
#include "ui/UiSize.h"

#include <cmath>

namespace PalvoroNQ
{

using webbridge::json;
using webbridge::Webview;

namespace
{

const json* argument(const json& params, std::size_t index)
{
    return params.is_array() && params.size() > index ? &params[index] : nullptr;
}

struct DialogTexts
{
    const char* title;
    const char* filterName;
    const char* filterPattern;
};

constexpr DialogTexts kSampleDialog = {"Load a sample into the layer", "WAV (*.wav)", "*.wav"};
constexpr DialogTexts kKitDialog = {"Load a kit", "PalvoroWJ kit (kit.json)", "kit.json;*.json"};
constexpr DialogTexts kLocateDialog = {"Locate the missing sample", "WAV (*.wav)", "*.wav"};

std::string askForFile(Webview* webview, const std::string& startFolder, const DialogTexts& spec)
{
    void* owner = webview != nullptr ? webview->GetWindowHandle() : nullptr;
    return showOpenFileDialog(owner, startFolder, spec.filterName, spec.filterPattern, spec.title);
}

// Binds `name` to a function of the parameters alone.
template <typename Fn> void bind(Webview* webview, const char* name, Fn fn)
{
    webview->BindFunction(name,
                          [fn](Webview*, webbridge::int32, const std::string&,
                               const json& params) -> const json { return fn(params); });
}

} // namespace

bool boolArg(const json& params, std::size_t index, bool fallback)
{
    const json* a = argument(params, index);
    if (a == nullptr)
        return fallback;
    if (a->is_boolean())
        return a->get<bool>();
    if (a->is_number())
        return a->get<double>() != 0.0;
    return fallback;
}

std::int32_t intArg(const json& params, std::size_t index, std::int32_t fallback)
{
    const json* a = argument(params, index);
    std::int32_t value = fallback;
    if (a != nullptr && a->is_number() && webbridge::ReadInt32(*a, value))
        return value;
    return fallback;
}

std::string stringArg(const json& params, std::size_t index)
{
    const json* a = argument(params, index);
    return a != nullptr && a->is_string() ? a->get<std::string>() : std::string();
}

std::int32_t flagArg(const json& params, std::size_t index)
{
    const json* a = argument(params, index);
    std::int32_t value = 0;
    if (a != nullptr && (a->is_boolean() || a->is_number()) && webbridge::ReadInt32(*a, value))
        return value;
    return 0;
}

json okErrorResult(bool ok, const std::string& error)
{
    json result = {{"ok", ok}};
    // Error texts carry paths, which need not be UTF-8.
    if (!ok && !error.empty())
        result["error"] = validUtf8(error);
    return result;
}

void NqBindings::Bind(Webview* webview)
{
    PalvoroNQController* const c = &controller;

    bind(webview, "getNqMeters", [c](const json&) { return getNqMeters(*c); });
    bind(webview, "getNqInfo", [c](const json&) { return getNqInfo(*c); });
    bind(webview, "setDrumType",
         [c](const json& p)
         {
             c->setMetaDrumType(intArg(p, 0, 0));
             return json(true);
         });
    bind(webview, "setInstanceLabel",
         [c](const json& p)
         {
             c->setMetaLabel(stringArg(p, 0));
             return json(true);
         });
    bind(webview, "setKeepDetection",
         [c](const json& p)
         {
             c->setMetaKeepDetection(boolArg(p, 0, false));
             return json(c->meta.keepDetection);
         });
    bind(webview, "setSelectedLayer",
         [c](const json& p)
         {
             c->selectedLayer = std::clamp(intArg(p, 0, 0), 0, 3);
             return json(true);
         });
    bind(webview, "setCopySamples",
         [](const json& p)
         {
             PalvoroNQController::writeCopySamplesFlag(boolArg(p, 0, true));
             return json(PalvoroNQController::readCopySamplesFlag());
         });
    bind(webview, "learnStart",
         [c](const json&)
         {
             c->startLearn();
             return json(true);
         });
    bind(webview, "learnStop",
         [c](const json&)
         {
             c->stopLearn();
             return c->learnStatusJson();
         });
    bind(webview, "learnCancel",
         [c](const json&)
         {
             c->cancelLearn();
             return json(true);
         });
    bind(webview, "learnStatus", [c](const json&) { return c->learnStatusJson(); });
    bind(webview, "learnRelabel",
         [c](const json& p)
         {
             // The status answers whether or not the index named a capture.
             c->relabelLearnHit(intArg(p, 0, -1), intArg(p, 1, 1));
             return c->learnStatusJson();
         });
    bind(webview, "learnApply", [c](const json&) { return json(c->applyLearn()); });
    bind(webview, "learnForget",
         [c](const json&)
         {
             c->clearLearnedModel();
             return json(true);
         });

    webview->BindFunction(
        "pickLayerSample",
        [c](Webview* w, webbridge::int32, const std::string&, const json& p) -> const json
        {
            const std::string path = askForFile(w, documentsFolder(), kSampleDialog);
            if (path.empty())
                return okErrorResult(false, {});
            std::string error;
            const bool ok = c->loadSampleFile(intArg(p, 0, 0), path, error);
            return okErrorResult(ok, error);
        });
    bind(webview, "importLayerSample",
         [c](const json& p)
         {
             const std::vector<std::uint8_t> bytes = base64Decode(stringArg(p, 2));
             const std::string name = stringArg(p, 1);
             std::string error;
             const bool ok = c->importSampleBytes(intArg(p, 0, 0), name, bytes, error);
             return okErrorResult(ok, error);
         });
    webview->BindFunction(
        "pickKit",
        [c](Webview* w, webbridge::int32, const std::string&, const json&) -> const json
        {
            const std::string user = documentsFolder();
            const std::string path =
                askForFile(w, user.empty() ? user : user + "/kits", kKitDialog);
            if (path.empty())
                return okErrorResult(false, {});
            std::string error;
            const bool ok = c->loadKitIntoLayers(path, error);
            return okErrorResult(ok, error);
        });
    bind(webview, "saveKitAs",
         [c](const json& p)
         {
             std::string error;
             const bool ok = c->saveUserKit(stringArg(p, 0), error);
             return okErrorResult(ok, error);
         });
    webview->BindFunction(
        "locateLayerSample",
        [c](Webview* w, webbridge::int32, const std::string&, const json& p) -> const json
        {
            const std::string path = askForFile(w, documentsFolder(), kLocateDialog);
            if (path.empty())
                return okErrorResult(false, {});
            std::string error;
            const bool ok = c->relinkMissingSample(intArg(p, 0, 0), path, error);
            return okErrorResult(ok, error);
        });
    bind(webview, "clearLayerSample",
         [c](const json& p)
         {
             c->clearLayer(intArg(p, 0, 0));
             return json(true);
         });
    bind(webview, "getResetValue",
         [c](const json& p) {
             return json(
                 c->presetSnapshotValue(static_cast<Steinberg::Vst::ParamID>(intArg(p, 0, 0))));
         });
    bind(webview, "getPluginVersion", [](const json&) { return json(kPluginVersion); });
    bind(webview, "openExternalUrl",
         [](const json& p) { return json(openUrlInShell(stringArg(p, 0))); });

    nqBindUiSizeFunctions(webview, controller);
    bindHostKeyForwarding(webview);
}

std::unique_ptr<webbridge::Bindings> makeNqBindings(PalvoroNQController& controller)
{
    return std::make_unique<NqBindings>(controller);
}

void bindHostKeyForwarding(Webview* webview)
{
    webview->BindFunction(
        "forwardKeyToHost",
        [](Webview* w, webbridge::int32, const std::string&, const json& p) -> const json
        { return json(w != nullptr && postKeyToHostWindow(w->GetWindowHandle(), p)); });
}

} // namespace PalvoroNQ
