/*
 * Holds the registered classes and creates their instances on the host's request. Every
 * registration ends as one entry carrying the class info in both 8-bit and UTF-16 form, converted
 * once on the way in, so that the query methods merely copy a field out. Indices follow the order
 * of registration. createInstance searches the same list by class id and calls the entry's create
 * function with its stored context.
 */
#include "vst3/PluginFactory.h"

#if !PALVORO_SDK_HAS_PLUGINFACTORY

#include "vst3/StringConvert.h"

#include <algorithm>
#include <cstring>

namespace Steinberg
{

IPluginFactory* gPluginFactory = nullptr;

namespace
{

// Copies at most N - 1 characters and zeroes the rest, so dest is always terminated and holds no
// stale bytes. With N = 4, "abcdef" becomes "abc". A null source gives an empty text.
template <size_t N> void copyAscii(char8 (&dest)[N], const char8* src)
{
    std::memset(dest, 0, N);
    if (src == nullptr)
        return;
    for (size_t i = 0; i + 1 < N && src[i] != 0; ++i)
        dest[i] = src[i];
}

template <size_t N> void wideFromUtf8(char16 (&dest)[N], const char8* src)
{
    VST3::StringConvert::convert(src != nullptr ? std::string(src) : std::string(), dest,
                                 static_cast<uint32_t>(N));
}

template <size_t N> void utf8FromWide(char8 (&dest)[N], const char16* src)
{
    std::memset(dest, 0, N);
    // Reading N units is enough: each UTF-16 unit yields at least one UTF-8 byte, and a pair
    // yields four, so they already fill the N - 1 bytes that fit.
    const std::string text = VST3::StringConvert::convert(src, static_cast<uint32_t>(N));
    // Cut only at a character boundary, so that the ANSI copy stays valid UTF-8.
    size_t length = std::min(text.size(), N - 1);
    // With N = 3, "aé" is the bytes 61 C3 A9: length starts at 2, text[2] is a continuation byte,
    // so it drops to 1 and only "a" is copied. The terminator comes from the zeroing above.
    while (length > 0 && length < text.size() &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    std::memcpy(dest, text.data(), length);
}

// The class info in the other character width: the same fields, with the texts that are not
// plain ASCII ids converted by convertText.
template <typename To, typename From, typename ConvertText>
To convertClassInfo(const From& from, ConvertText convertText)
{
    To info;
    // A TUID is a plain array and cannot be assigned, so its bytes are copied.
    std::memcpy(info.cid, from.cid, sizeof(TUID));
    info.cardinality = from.cardinality;
    // Category and subcategories are 8-bit in both structures and need no conversion.
    copyAscii(info.category, from.category);
    convertText(info.name, from.name);
    info.classFlags = from.classFlags;
    copyAscii(info.subCategories, from.subCategories);
    convertText(info.vendor, from.vendor);
    convertText(info.version, from.version);
    convertText(info.sdkVersion, from.sdkVersion);
    return info;
}

PClassInfo2 asciiFromWide(const PClassInfoW& w)
{
    return convertClassInfo<PClassInfo2>(w, [](auto& dest, const char16* src)
                                         { utf8FromWide(dest, src); });
}

PClassInfoW wideFromAscii(const PClassInfo2& a)
{
    return convertClassInfo<PClassInfoW>(a, [](auto& dest, const char8* src)
                                         { wideFromUtf8(dest, src); });
}

} // namespace

CPluginFactory::CPluginFactory(const PFactoryInfo& info) : factoryInfo(info)
{
    // Starts the reference count at one, which belongs to the creator.
    FUNKNOWN_CTOR;
}

CPluginFactory::~CPluginFactory()
{
    // Destroying a factory that is not the global one must leave the global pointer alone.
    if (gPluginFactory == this)
        gPluginFactory = nullptr;
    // Gives back the reference taken in setHostContext.
    if (hostContext != nullptr)
        hostContext->release();
}

IMPLEMENT_REFCOUNT(CPluginFactory)

tresult PLUGIN_API CPluginFactory::queryInterface(const TUID _iid, void** obj)
{
    // Each macro returns on a match, with a reference added. FUnknown is answered through
    // IPluginFactory, so that asking for it yields the same pointer whichever interface the caller
    // holds.
    QUERY_INTERFACE(_iid, obj, IPluginFactory::iid, IPluginFactory)
    QUERY_INTERFACE(_iid, obj, IPluginFactory2::iid, IPluginFactory2)
    QUERY_INTERFACE(_iid, obj, IPluginFactory3::iid, IPluginFactory3)
    QUERY_INTERFACE(_iid, obj, FUnknown::iid, IPluginFactory)
    *obj = nullptr;
    return kNoInterface;
}

bool CPluginFactory::registerClass(const PClassInfo* info, FactoryCreateFunction createFunc,
                                   void* context)
{
    if (info == nullptr)
        return false;
    // The short form carries no vendor, version or subcategories; these stay as the PClassInfo2
    // constructor sets them. The overload called below checks createFunc and duplicates.
    PClassInfo2 info2;
    std::memcpy(info2.cid, info->cid, sizeof(TUID));
    info2.cardinality = info->cardinality;
    copyAscii(info2.category, info->category);
    copyAscii(info2.name, info->name);
    return registerClass(&info2, createFunc, context);
}

bool CPluginFactory::registerClass(const PClassInfo2* info, FactoryCreateFunction createFunc,
                                   void* context)
{
    // The null test has to come first, because the duplicate test reads info->cid.
    if (info == nullptr || createFunc == nullptr || isClassRegistered(FUID::fromTUID(info->cid)))
        return false;
    classes.push_back({*info, wideFromAscii(*info), createFunc, context});
    return true;
}

bool CPluginFactory::registerClass(const PClassInfoW* info, FactoryCreateFunction createFunc,
                                   void* context)
{
    if (info == nullptr || createFunc == nullptr || isClassRegistered(FUID::fromTUID(info->cid)))
        return false;
    classes.push_back({asciiFromWide(*info), *info, createFunc, context});
    return true;
}

bool CPluginFactory::isClassRegistered(const FUID& cid)
{
    // Comparing info8 alone suffices: asciiFromWide copies the id unchanged, so both forms in an
    // entry share it.
    for (const ClassEntry& entry : classes)
        if (FUID::fromTUID(entry.info8.cid) == cid)
            return true;
    return false;
}

void CPluginFactory::removeAllClasses()
{
    // Factory info and host context stay; indices start again at 0 with the next registration.
    classes.clear();
}

// Returns null for an index outside the list. The pointer lasts only until the list changes, since
// adding a class may move the entries.
const CPluginFactory::ClassEntry* CPluginFactory::entryAt(int32 index) const
{
    if (index < 0 || index >= static_cast<int32>(classes.size()))
        return nullptr;
    return &classes[static_cast<size_t>(index)];
}

tresult PLUGIN_API CPluginFactory::getFactoryInfo(PFactoryInfo* info)
{
    if (info == nullptr)
        return kInvalidArgument;
    *info = factoryInfo;
    return kResultOk;
}

int32 PLUGIN_API CPluginFactory::countClasses()
{
    return static_cast<int32>(classes.size());
}

tresult PLUGIN_API CPluginFactory::getClassInfo(int32 index, PClassInfo* info)
{
    const ClassEntry* entry = entryAt(index);
    if (info == nullptr)
        return kInvalidArgument;
    if (entry == nullptr)
        return kInvalidArgument;
    *info = PClassInfo(entry->info8.cid, entry->info8.cardinality, entry->info8.category,
                       entry->info8.name);
    return kResultOk;
}

tresult PLUGIN_API CPluginFactory::getClassInfo2(int32 index, PClassInfo2* info)
{
    const ClassEntry* entry = entryAt(index);
    if (info == nullptr || entry == nullptr)
        return kInvalidArgument;
    *info = entry->info8;
    return kResultOk;
}

tresult PLUGIN_API CPluginFactory::getClassInfoUnicode(int32 index, PClassInfoW* info)
{
    const ClassEntry* entry = entryAt(index);
    if (info == nullptr || entry == nullptr)
        return kInvalidArgument;
    *info = entry->info16;
    return kResultOk;
}

tresult PLUGIN_API CPluginFactory::createInstance(FIDString cid, FIDString iid, void** obj)
{
    if (obj == nullptr)
        return kInvalidArgument;
    *obj = nullptr;
    if (cid == nullptr || iid == nullptr)
        return kInvalidArgument;
    for (const ClassEntry& entry : classes)
    {
        // Despite its string type, cid points to the 16 raw bytes of an id, not to text.
        if (!FUnknownPrivate::iidEqual(entry.info8.cid, cid))
            continue;
        FUnknown* instance = entry.createFunc(entry.context);
        if (instance == nullptr)
            return kOutOfMemory;
        // The instance starts with one reference; the host keeps only the one the query adds.
        const tresult result = instance->queryInterface(iid, obj);
        // After a successful query this leaves the host's reference as the one that remains; after
        // a failed one it drops the last reference and the instance goes away.
        instance->release();
        if (result != kResultOk)
        {
            *obj = nullptr;
            return kNoInterface;
        }
        return kResultOk;
    }
    return kNoInterface;
}

tresult PLUGIN_API CPluginFactory::setHostContext(FUnknown* context)
{
    // The new context gains its reference before the old one loses its own, so setting the same
    // context again cannot destroy it in between.
    if (context != nullptr)
        context->addRef();
    if (hostContext != nullptr)
        hostContext->release();
    hostContext = context;
    return kResultOk;
}

} // namespace Steinberg

#endif
