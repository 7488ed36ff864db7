// A small interface of our own for the development tools (the render tool): the controller
// answers it in queryInterface, no host asks for it. Only plain C types and IBStream cross it,
// so a tool that knows nothing but this header and the VST3 interfaces can drive the bundle's
// own code.
#pragma once

#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/base/ibstream.h"

namespace PalvoroNQ
{

class INqDevTools : public Steinberg::FUnknown
{
  public:
    // ---- Presets ----
    // The preset names as a preset is loaded by them, one per line ('\n'), in listing order,
    // written to `out` as UTF-8. Installs the factory presets as the page's first listing does.
    virtual Steinberg::tresult PLUGIN_API listPresets(Steinberg::IBStream* out) = 0;
    // Loads the preset of that name (UTF-8, 'Kick/Sub + Click'); kResultOk when it applied
    // something, else kResultFalse.
    virtual Steinberg::tresult PLUGIN_API loadPreset(const char* name) = 0;
    // Loads a preset file (UTF-8 path) as the preset `name`; kResultOk when it applied something.
    virtual Steinberg::tresult PLUGIN_API loadPresetFile(const char* path, const char* name) = 0;

    // ---- Layer slots ----
    // The controller's kit-state text (the four layer slots as JSON), written to `out`.
    virtual Steinberg::tresult PLUGIN_API getKitState(Steinberg::IBStream* out) = 0;

    // ---- Learn ----
    // The controller's learn run, as the page drives it. Captures arrive through the data
    // exchange the host delivers.
    virtual Steinberg::tresult PLUGIN_API startLearn() = 0;
    virtual Steinberg::tresult PLUGIN_API stopLearn() = 0;
    virtual Steinberg::tresult PLUGIN_API cancelLearn() = 0;
    // kResultOk when the index named a capture.
    virtual Steinberg::tresult PLUGIN_API relabelLearnHit(Steinberg::int32 index,
                                                          Steinberg::int32 label) = 0;
    // The learn status object as JSON text (UTF-8), written to `out`.
    virtual Steinberg::tresult PLUGIN_API getLearnStatus(Steinberg::IBStream* out) = 0;
    // kResultOk when a result was applied, else kResultFalse.
    virtual Steinberg::tresult PLUGIN_API applyLearn() = 0;
    virtual Steinberg::tresult PLUGIN_API clearLearnedModel() = 0;
    // kResultTrue while the Sample layers' Invert waits for a kit aligned to the applied model.
    virtual Steinberg::tresult PLUGIN_API isAutoInvertPending() = 0;

    // ---- The editor ----
    // How many times the meters were read since the controller was made; the page reads them
    // once per poll, so a tool sees when an editor's page is live.
    virtual Steinberg::int64 PLUGIN_API meterReads() = 0;

    // Never changes: tools built apart from the bundle ask for it.
    static inline const Steinberg::FUID iid{0x3AC77432, 0x1264416D, 0x8D643507, 0x3485520E};
};

} // namespace PalvoroNQ
