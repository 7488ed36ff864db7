// The SDK's plug-in factory: a list of registered classes offered through IPluginFactory3. The
// SDK copy we build against lacks it; a full SDK brings its own, which is then used instead.
#pragma once

#if __has_include("public.sdk/source/main/pluginfactory.h")
#include "public.sdk/source/main/pluginfactory.h"
#define PALVORO_SDK_HAS_PLUGINFACTORY 1
#else
#define PALVORO_SDK_HAS_PLUGINFACTORY 0

#include "pluginterfaces/base/ipluginbase.h"

#include <vector>

namespace Steinberg
{

using FactoryCreateFunction = FUnknown* (*)(void* context);

class CPluginFactory : public IPluginFactory3
{
  public:
    explicit CPluginFactory(const PFactoryInfo& info);
    virtual ~CPluginFactory();

    // The first class registered under an id wins; later ones with the same id are refused.
    bool registerClass(const PClassInfo* info, FactoryCreateFunction createFunc,
                       void* context = nullptr);
    bool registerClass(const PClassInfo2* info, FactoryCreateFunction createFunc,
                       void* context = nullptr);
    bool registerClass(const PClassInfoW* info, FactoryCreateFunction createFunc,
                       void* context = nullptr);
    bool isClassRegistered(const FUID& cid);
    void removeAllClasses();

    DECLARE_FUNKNOWN_METHODS

    // IPluginFactory
    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) SMTG_OVERRIDE;
    int32 PLUGIN_API countClasses() SMTG_OVERRIDE;
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) SMTG_OVERRIDE;
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) SMTG_OVERRIDE;
    // IPluginFactory2
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) SMTG_OVERRIDE;
    // IPluginFactory3
    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) SMTG_OVERRIDE;
    tresult PLUGIN_API setHostContext(FUnknown* context) SMTG_OVERRIDE;

  protected:
    struct ClassEntry
    {
        PClassInfo2 info8;
        PClassInfoW info16;
        FactoryCreateFunction createFunc = nullptr;
        void* context = nullptr;
    };

    const ClassEntry* entryAt(int32 index) const;

    PFactoryInfo factoryInfo;
    std::vector<ClassEntry> classes;
    FUnknown* hostContext = nullptr;
};

// The module's one factory while it exists; the factory clears it when it is destroyed.
extern IPluginFactory* gPluginFactory;

} // namespace Steinberg

#endif
