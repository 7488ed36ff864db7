// The module's entry points: the only three symbols the bundle exports.
#include "PalvoroVersion.h"
#include "plugin/PalvoroNQProcessor.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/PluginIds.h"
#include "vst3/ModuleEntry.h"
#include "vst3/PluginFactory.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

#if defined(_WIN32)
// The DLL exports what cmake/exports.def names.
#define PALVORO_EXPORT extern "C"
#else
// Hosts look these functions up by name, so extern "C" keeps the names unmangled, and the
// visibility attribute exports them even from a build that hides symbols by default.
#define PALVORO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace
{

using namespace Steinberg;

constexpr const char* kVendor = "PalvoroDSP";
constexpr const char* kUrl = "https://palvorodsp.example";
constexpr const char* kEmail = "support@palvorodsp.example";
constexpr const char* kVersion = PalvoroNQ::kPluginVersion;
constexpr const char* kSdkVersion = "VST 3.8.0";

FUnknown* createProcessorInstance(void* /*context*/)
{
    // The cast names the interface whose FUnknown base is returned; a class with several
    // interfaces has several such bases, and a direct conversion would be ambiguous.
    return static_cast<Vst::IAudioProcessor*>(new PalvoroNQ::PalvoroNQProcessor());
}

FUnknown* createControllerInstance(void* /*context*/)
{
    return static_cast<Vst::IEditController*>(new PalvoroNQ::PalvoroNQController());
}

IPluginFactory* makeFactory()
{
    auto* factory = new CPluginFactory(PFactoryInfo(kVendor, kUrl, kEmail, PFactoryInfo::kUnicode));

    // The class id here and the function registered with it must belong together: a host asks for
    // the id and gets whatever that function builds.
    const PClassInfo2 processor(PalvoroNQ::ProcessorClassId, PClassInfo::kManyInstances,
                                kVstAudioEffectClass, "PalvoroWJ", Vst::kDistributable, "Fx|Drums",
                                "", kVersion, kSdkVersion);
    factory->registerClass(&processor, createProcessorInstance);

    const PClassInfo2 controller(PalvoroNQ::ControllerClassId, PClassInfo::kManyInstances,
                                 kVstComponentControllerClass, "PalvoroWJController", 0, "", "",
                                 kVersion, kSdkVersion);
    factory->registerClass(&controller, createControllerInstance);
    return factory;
}

} // namespace

PALVORO_EXPORT Steinberg::IPluginFactory* GetPluginFactory()
{
    // The first call hands out the reference the new factory is born with, and later calls add
    // one, so each caller holds a reference of its own to release.
    if (Steinberg::gPluginFactory == nullptr)
        Steinberg::gPluginFactory = makeFactory();
    else
        Steinberg::gPluginFactory->addRef();
    return Steinberg::gPluginFactory;
}

#if defined(_WIN32)
// Windows hosts call these after loading the DLL and before unloading it.
PALVORO_EXPORT bool InitDll()
{
    // InitDll receives no module handle from the host, so there is none to pass on.
    return Steinberg::enterModule(nullptr);
}

PALVORO_EXPORT bool ExitDll()
{
    return Steinberg::exitModule();
}
#else
PALVORO_EXPORT bool ModuleEntry(void* sharedLibraryHandle)
{
    return Steinberg::enterModule(sharedLibraryHandle);
}

PALVORO_EXPORT bool ModuleExit()
{
    return Steinberg::exitModule();
}
#endif
