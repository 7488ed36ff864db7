#include "ui/NqBindings.h"

#include "PalvoroVersion.h"
#include "core/Base64.h"
#include "core/UserFolder.h"
#include "model/KitState.h"
#include "plugin/PalvoroNQController.h"
#include "ui/EditorServices.h"
#include "ui/MeterInfo.h"

#include <cmath>
#include <cstdint>
#include <functional>

namespace PalvoroNQ
{

using webbridge::json;
using webbridge::Webview;

namespace
{

// The common base of the readers below: null when the parameters are not an array or the index is
// past its end. The pointer leads into `params` and is valid only as long as that is.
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
constexpr const char* kNoZenity = "the file dialog needs zenity, which is not installed";

// The dialog of one editor: at most one is open at a time.
struct EditorDialog
{
    std::unique_ptr<platform::FileDialog> dialog;
};

// The run loop the dialog is watched on: the calling editor's own (its browser runs on the run
// loop its view found in the view's frame or the host context), else the host context's. Another
// editor of the same instance may have a frame of its own, or none any more.
Steinberg::Linux::IRunLoop* dialogRunLoop(PalvoroNQController& controller, Webview& caller)
{
    if (Steinberg::Linux::IRunLoop* own = caller.GetRunLoop())
        return own;
    if (Steinberg::FUnknownPtr<Steinberg::Linux::IRunLoop> loop(controller.getHostContext()); loop)
        return loop.getInterface();
    return nullptr;
}

// Binds a function that asks for a file and answers, once the user has closed the dialog, what
// `use` makes of the chosen path. The host keeps running meanwhile: the page's promise settles
// when the dialog ends. A cancel, a failure or a second dialog of the same editor answers
// {"ok": false}; without zenity the answer says so.
void bindFileDialog(Webview* webview, const char* name, PalvoroNQController& controller,
                    std::shared_ptr<EditorDialog> editor,
                    std::function<std::string(const std::string& user)> startFolder,
                    const DialogTexts& texts,
                    std::function<json(const json& params, const std::string& path)> use)
{
    PalvoroNQController* const c = &controller;
    webview->BindFunction(
        name,
        [c, editor, startFolder, texts, use](Webview* w, webbridge::int32 seq, const std::string&,
                                             const json& p) -> const json
        {
            if (w == nullptr || (editor->dialog && editor->dialog->open()))
                return okErrorResult(false, {});
            platform::FileDialogRequest request;
            request.owner =
                platform::hostClientWindow(reinterpret_cast<std::uintptr_t>(w->GetWindowHandle()));
            request.startFolder = startFolder(documentsFolder());
            request.filterName = texts.filterName;
            request.filterPattern = texts.filterPattern;
            request.title = texts.title;
            auto page = w->Weak();
            platform::FileDialog::Start started = platform::FileDialog::Start::Failed;
            editor->dialog = platform::FileDialog::show(
                dialogRunLoop(*c, *w), request,
                [page, seq, p, use](const std::string& path)
                {
                    auto alive = page.lock();
                    if (!alive)
                        return;
                    (*alive)->Reply(seq, path.empty() ? okErrorResult(false, {}) : use(p, path));
                },
                started);
            if (started == platform::FileDialog::Start::NoZenity)
                return okErrorResult(false, kNoZenity);
            if (started != platform::FileDialog::Start::Started)
                return okErrorResult(false, {});
            return Webview::ReplyLater();
        });
}

// Binds `name` to a function of the parameters alone.
template <typename Fn> void bind(Webview* webview, const char* name, Fn fn)
{
    // The handler keeps its own copy of `fn`, so whatever `fn` captured by pointer has to outlive
    // the binding. The webview and the two arguments after it are dropped.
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
    // Texts are not interpreted: "false" and "0" both get the fallback.
    return fallback;
}

std::int32_t intArg(const json& params, std::size_t index, std::int32_t fallback)
{
    const json* a = argument(params, index);
    std::int32_t value = fallback;
    // is_number() is false for a boolean, so [true] gives the fallback here, whereas flagArg reads
    // it as 1.
    if (a != nullptr && a->is_number() && webbridge::ReadInt32(*a, value))
        return value;
    return fallback;
}

std::string stringArg(const json& params, std::size_t index)
{
    const json* a = argument(params, index);
    return a != nullptr && a->is_string() ? a->get<std::string>() : std::string();
}

// For flags the page may send either as a boolean or as a number; postKeyToHostWindow reads its
// down and alt flags with it too.
std::int32_t flagArg(const json& params, std::size_t index)
{
    const json* a = argument(params, index);
    std::int32_t value = 0;
    if (a != nullptr && (a->is_boolean() || a->is_number()) && webbridge::ReadInt32(*a, value))
        return value;
    return 0;
}

// A dialog that gave no path is answered with {"ok": false} and no "error", which lets the page
// tell it from a load that failed with a text.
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

    const auto editor = std::make_shared<EditorDialog>();
    const auto userFolder = [](const std::string& user) { return user; };
    bindFileDialog(webview, "pickLayerSample", controller, editor, userFolder, kSampleDialog,
                   [c](const json& p, const std::string& path)
                   {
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
    bindFileDialog(
        webview, "pickKit", controller, editor,
        [](const std::string& user) { return user.empty() ? user : user + "/kits"; }, kKitDialog,
        [c](const json&, const std::string& path)
        {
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
    bindFileDialog(webview, "locateLayerSample", controller, editor, userFolder, kLocateDialog,
                   [c](const json& p, const std::string& path)
                   {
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
    // The caller owns the set, which keeps a reference to the controller and so must not outlive
    // it.
    return std::make_unique<NqBindings>(controller);
}

void bindHostKeyForwarding(Webview* webview)
{
    // Each browser (one editor) remembers its own modifiers, from a fresh start.
    auto held = std::make_shared<platform::HeldModifiers>();
    webview->BindFunction(
        "forwardKeyToHost",
        [held](Webview* w, webbridge::int32, const std::string&, const json& p) -> const json
        { return json(w != nullptr && postKeyToHostWindow(w->GetWindowHandle(), p, *held)); });
}

} // namespace PalvoroNQ
