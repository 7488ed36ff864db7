// The interface REAPER offers through the host context: a way into its own API, used to ask
// for the record-arm state of the plug-in's track.
#pragma once

#include "pluginterfaces/base/funknown.h"

class IReaperHostApplication : public Steinberg::FUnknown
{
  public:
    // A function of REAPER's API by name, or null.
    virtual void* PLUGIN_API getReaperApi(Steinberg::CStringA funcname) = 0;
    // 1 asks for the track (2 take, 3 project, 4 fx dsp, 5 track channel).
    virtual void* PLUGIN_API getReaperParent(Steinberg::uint32 w) = 0;
    virtual void* PLUGIN_API reaperExtended(Steinberg::uint32 call, void* parm1, void* parm2,
                                            void* parm3) = 0;

    static const Steinberg::FUID iid;
};

DECLARE_CLASS_IID(IReaperHostApplication, 0x79655E36, 0x77EE4267, 0xA573FEF7, 0x4912C27C)

// REAPER's GetMediaTrackInfo_Value.
using ReaperGetMediaTrackInfoValue = double (*)(void* track, const char* parameterName);
