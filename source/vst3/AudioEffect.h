// The SDK's default audio effect: a component that is also an audio processor. The SDK copy we
// build against lacks it; a full SDK brings its own, which is then used instead.
#pragma once

#if __has_include("public.sdk/source/vst/vstaudioeffect.h")
#include "public.sdk/source/vst/vstaudioeffect.h"
// Drops the definitions in AudioEffect.cpp, which would otherwise clash with the SDK's own class.
#define PALVORO_SDK_HAS_AUDIOEFFECT 1
#else
// Makes AudioEffect.cpp supply the member definitions for the class below.
#define PALVORO_SDK_HAS_AUDIOEFFECT 0

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "public.sdk/source/vst/vstbus.h"
#include "public.sdk/source/vst/vstcomponent.h"

namespace Steinberg
{
namespace Vst
{

// Component brings the bus lists, the activation side and the reference count; this class adds the
// audio processor interface on top. A subclass adds its buses and overrides process.
class AudioEffect : public Component, public IAudioProcessor, public IProcessContextRequirements
{
  public:
    AudioEffect();

    // The returned bus stays owned by the effect.
    AudioBus* addAudioInput(const TChar* name, SpeakerArrangement arr, BusType busType = kMain,
                            int32 flags = BusInfo::kDefaultActive);
    AudioBus* addAudioOutput(const TChar* name, SpeakerArrangement arr, BusType busType = kMain,
                             int32 flags = BusInfo::kDefaultActive);
    // Null for an index out of range, negative ones included.
    AudioBus* getAudioInput(int32 index);
    AudioBus* getAudioOutput(int32 index);

    // The channels are event channels, 16 unless given.
    EventBus* addEventInput(const TChar* name, int32 channels = 16, BusType busType = kMain,
                            int32 flags = BusInfo::kDefaultActive);
    EventBus* addEventOutput(const TChar* name, int32 channels = 16, BusType busType = kMain,
                             int32 flags = BusInfo::kDefaultActive);
    EventBus* getEventInput(int32 index);
    EventBus* getEventOutput(int32 index);

    // IAudioProcessor
    tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                          SpeakerArrangement* outputs, int32 numOuts) SMTG_OVERRIDE;
    tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index,
                                         SpeakerArrangement& arr) SMTG_OVERRIDE;
    // Only 32-bit samples are accepted here; setupProcessing follows the answer of an override.
    tresult PLUGIN_API canProcessSampleSize(int32 symbolicSampleSize) SMTG_OVERRIDE;
    uint32 PLUGIN_API getLatencySamples() SMTG_OVERRIDE { return 0; }
    tresult PLUGIN_API setupProcessing(ProcessSetup& newSetup) SMTG_OVERRIDE;
    tresult PLUGIN_API setProcessing(TBool /*state*/) SMTG_OVERRIDE { return kNotImplemented; }
    // Touches no buffer, so a subclass has to override it to produce any output.
    tresult PLUGIN_API process(ProcessData& /*data*/) SMTG_OVERRIDE { return kNotImplemented; }
    uint32 PLUGIN_API getTailSamples() SMTG_OVERRIDE { return kNoTail; }

    // IProcessContextRequirements: no particular requirements unless a subclass says so.
    uint32 PLUGIN_API getProcessContextRequirements() SMTG_OVERRIDE { return 0; }

    // Gives the class the identity that FCast tests. The interface block answers queries for the
    // two added interfaces and passes the others to Component, whose reference count serves all
    // the bases.
    OBJ_METHODS(AudioEffect, Component)
    DEFINE_INTERFACES
    DEF_INTERFACE(IAudioProcessor)
    DEF_INTERFACE(IProcessContextRequirements)
    END_DEFINE_INTERFACES(Component)
    REFCOUNT_METHODS(Component)

  protected:
    // Replaced as a whole by setupProcessing, so a subclass can read the accepted sample rate and
    // block size from it.
    ProcessSetup processSetup;
};

} // namespace Vst
} // namespace Steinberg

#endif
