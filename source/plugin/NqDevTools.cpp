// The development interface as a small object of its own, made for each query: the controller
// keeps a single FUnknown identity for hosts, and the tool holds the object for as long as it
// uses it (the object holds the controller).
#include "plugin/NqDevTools.h"

#include "plugin/PalvoroNQController.h"
#include "presets/PresetBindings.h"

#include "base/source/fobject.h"

#include <string>

namespace PalvoroNQ
{

using namespace Steinberg;

namespace
{

// Writes the whole text or reports failure: a stream that accepts only some of the bytes gives
// kResultFalse, though those bytes stay written. No terminating zero is added.
tresult writeText(IBStream* out, const std::string& text)
{
    if (out == nullptr)
        return kInvalidArgument;
    int32 written = 0;
    const tresult result =
        out->write(const_cast<char*>(text.data()), static_cast<int32>(text.size()), &written);
    return result == kResultOk && written == static_cast<int32>(text.size()) ? kResultOk
                                                                             : kResultFalse;
}

// Forwards each call to the controller and holds no copy of its state, so several of these objects
// can exist at once and give the same answers.
class DevTools : public FObject, public INqDevTools
{
  public:
    explicit DevTools(PalvoroNQController* controller) : controller(controller) {}

    tresult PLUGIN_API listPresets(IBStream* out) override
    {
        std::string text;
        // Each name ends with a newline, the last one included; without presets the text is empty.
        for (const std::string& name : presetNames(controller->presetBindings().listPresets()))
            text += name + "\n";
        return writeText(out, text);
    }

    tresult PLUGIN_API loadPreset(const char* name) override
    {
        if (name == nullptr)
            return kInvalidArgument;
        return controller->presetBindings().loadPreset(name) ? kResultOk : kResultFalse;
    }

    tresult PLUGIN_API loadPresetFile(const char* path, const char* name) override
    {
        if (path == nullptr || name == nullptr)
            return kInvalidArgument;
        return controller->readPresetFile(path, name) ? kResultOk : kResultFalse;
    }

    tresult PLUGIN_API getKitState(IBStream* out) override
    {
        return writeText(out, serializeKitState(controller->kitState));
    }

    // Starting, stopping and cancelling report success whatever the controller did, so a tool has
    // to read getLearnStatus for the outcome. Relabelling and applying pass on the controller's
    // own answer.
    tresult PLUGIN_API startLearn() override
    {
        controller->startLearn();
        return kResultOk;
    }
    tresult PLUGIN_API stopLearn() override
    {
        controller->stopLearn();
        return kResultOk;
    }
    tresult PLUGIN_API cancelLearn() override
    {
        controller->cancelLearn();
        return kResultOk;
    }
    tresult PLUGIN_API relabelLearnHit(int32 index, int32 label) override
    {
        return controller->relabelLearnHit(index, label) ? kResultOk : kResultFalse;
    }
    tresult PLUGIN_API getLearnStatus(IBStream* out) override
    {
        return writeText(out, controller->learnStatusJson().dump());
    }
    tresult PLUGIN_API applyLearn() override
    {
        return controller->applyLearn() ? kResultOk : kResultFalse;
    }
    tresult PLUGIN_API clearLearnedModel() override
    {
        controller->clearLearnedModel();
        return kResultOk;
    }
    tresult PLUGIN_API isAutoInvertPending() override
    {
        // receiveMeterBlocks tests this flag under the same mutex. The answer holds for the moment
        // of the call only, as the next meter block may be handled right after the lock is
        // released.
        std::lock_guard<std::mutex> lock(controller->meterMutex);
        return controller->pendingAutoInvert ? kResultTrue : kResultFalse;
    }

    // Grows by one with each takeMeterSnapshot, whether or not a new block had arrived.
    int64 PLUGIN_API meterReads() override { return controller->meterReads; }

    // FObject and INqDevTools each bring the FUnknown methods. These macros route both to one
    // reference count and one interface lookup, so releasing through either pointer acts on the
    // same object.
    OBJ_METHODS(DevTools, FObject)
    DEFINE_INTERFACES
    DEF_INTERFACE(INqDevTools)
    END_DEFINE_INTERFACES(FObject)
    REFCOUNT_METHODS(FObject)

  private:
    // A counted reference: the controller cannot be destroyed while a tool still holds this
    // object.
    IPtr<PalvoroNQController> controller;
};

} // namespace

// Answers for the two interfaces added here and leaves the rest to the base class. The data
// exchange receiver is the controller itself, with a reference added by the macro. The development
// interface is a new object at each query, so two queries give different pointers, and asking that
// object for another interface does not lead back to the controller.
tresult PLUGIN_API PalvoroNQController::queryInterface(const TUID iid, void** obj)
{
    QUERY_INTERFACE(iid, obj, IDataExchangeReceiver::iid, IDataExchangeReceiver)
    if (FUnknownPrivate::iidEqual(iid, INqDevTools::iid))
    {
        *obj = static_cast<INqDevTools*>(new DevTools(this));
        // The new object starts with a count of 1, which becomes the caller's reference; adding
        // another would keep it and the controller alive for good.
        return kResultOk;
    }
    return EditControllerEx1::queryInterface(iid, obj);
}

} // namespace PalvoroNQ
