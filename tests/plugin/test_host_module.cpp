// The module as a host sees it: its factory information and the two classes, on every system
// (test_host_module_linux.cpp holds what reads the Linux module's file).
#include "host/TestHost.h"
#include "plugin/PluginIds.h"
#include "vst3/StringConvert.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace Steinberg;

namespace
{

// Turns the UTF-16 fields of the class info into a std::string, so that EXPECT_EQ against a plain
// literal compares characters and not addresses.
std::string wide(const char16* text)
{
    return VST3::StringConvert::convert(text);
}

// GoogleTest builds a new fixture for each test, so a test that swaps the host context or releases
// the factory does so through its own Module object.
class ModuleTest : public ::testing::Test
{
  protected:
    // A fatal failure in SetUp keeps the test body from running, so the bodies use factory()
    // without checking the module again.
    void SetUp() override { ASSERT_TRUE(module.ok()) << module.error(); }
    IPluginFactory* factory() { return module.factory(); }
    nqhost::Module module;
};

TEST_F(ModuleTest, FactoryInfo)
{
    PFactoryInfo info;
    ASSERT_EQ(factory()->getFactoryInfo(&info), kResultOk);
    EXPECT_STREQ(info.vendor, "PalvoroDSP");
    // Compares the whole flag word instead of testing one bit, so any further factory flag fails
    // here too.
    EXPECT_EQ(info.flags, PFactoryInfo::kUnicode);
    EXPECT_NE(std::string(info.url), "");
    EXPECT_NE(std::string(info.email), "");
    EXPECT_EQ(factory()->getFactoryInfo(nullptr), kInvalidArgument);
}

TEST_F(ModuleTest, GetPluginFactoryGivesTheSameObject)
{
    IPtr<IPluginFactory> again = module.callGetPluginFactory();
    // Equal addresses show that the module hands out one shared factory and does not build one per
    // call.
    EXPECT_EQ(again.get(), factory());
}

// An FUnknown that counts its references and deletes nothing (it lives on the test's stack).
class CountedObject : public FUnknown
{
  public:
    // On a match the SDK macro adds a reference, stores the pointer and returns, so the lines
    // after it run only for other interfaces and must clear the output.
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, FUnknown)
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return static_cast<uint32>(++refs); }
    // Only counts down: a "delete this" at zero would be undefined for an object on the stack.
    uint32 PLUGIN_API release() override { return static_cast<uint32>(--refs); }
    // Starts at 1 for the test's own hold, so a count of 2 means exactly one other holder.
    int refs = 1;
};

TEST_F(ModuleTest, FactoryHoldsTheHostContextAndIsMadeAgainAfterItsLastRelease)
{
    // These objects die with the test body, while the fixture's module lives on until afterwards.
    // No factory may still hold one of them when the body ends.
    CountedObject first, second;
    {
        // The queried pointer owns a reference of its own. The inner scope drops it before
        // releaseFactory(), which otherwise would not be the last release.
        FUnknownPtr<IPluginFactory3> factory3(factory());
        ASSERT_TRUE(factory3);
        EXPECT_EQ(factory3->setHostContext(&first), kResultOk);
        EXPECT_EQ(first.refs, 2);
        // Replacing the context must release the old one and hold the new one: first goes from 2
        // to 1, second from 1 to 2.
        EXPECT_EQ(factory3->setHostContext(&second), kResultOk);
        EXPECT_EQ(first.refs, 1);
        EXPECT_EQ(second.refs, 2);
    }
    // The last release destroys the factory, which lets the context go and clears the
    // module's pointer: the next call builds a whole new factory instead of reviving the old.
    module.releaseFactory();
    // Back from 2 to 1: the destroyed factory gave up its context.
    EXPECT_EQ(second.refs, 1);
    IPtr<IPluginFactory> fresh = module.callGetPluginFactory();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->countClasses(), 2);
    // A result of 2 means that fresh held the only reference, so nothing is left over from the old
    // factory. This has to come before same and fresh3, which take references too.
    EXPECT_EQ(fresh->addRef(), 2u);
    EXPECT_EQ(fresh->release(), 1u);
    IPtr<IPluginFactory> same = module.callGetPluginFactory();
    EXPECT_EQ(same.get(), fresh.get());
    FUnknownPtr<IPluginFactory3> fresh3(fresh.get());
    ASSERT_TRUE(fresh3);
    EXPECT_EQ(fresh3->setHostContext(&first), kResultOk);
    // A null context makes the factory drop the one it holds, so first goes from 2 back to 1 and
    // no pointer to the stack object stays behind.
    EXPECT_EQ(fresh3->setHostContext(nullptr), kResultOk);
    EXPECT_EQ(first.refs, 1);
}

// Holds what differs between the two classes; values that both share, such as cardinality and
// version, are literals in the loop.
struct ExpectedClass
{
    FUID cid;
    const char* category;
    const char* name;
    uint32 flags;
    const char* subCategories;
};

TEST_F(ModuleTest, TwoClassesProcessorFirstInAllThreeForms)
{
    // The row number is the class index given to the factory, so swapping the registration order
    // fails the test.
    const ExpectedClass expected[] = {
        {PalvoroNQ::ProcessorClassId, "Audio Module Class", "PalvoroWJ", Vst::kDistributable,
         "Fx|Drums"},
        {PalvoroNQ::ControllerClassId, "Component Controller Class", "PalvoroWJController", 0, ""},
    };
    ASSERT_EQ(factory()->countClasses(), 2);
    FUnknownPtr<IPluginFactory2> factory2(factory());
    FUnknownPtr<IPluginFactory3> factory3(factory());
    ASSERT_TRUE(factory2);
    ASSERT_TRUE(factory3);
    for (int32 i = 0; i < 2; ++i)
    {
        const ExpectedClass& e = expected[i];
        SCOPED_TRACE(e.name);

        PClassInfo info;
        ASSERT_EQ(factory()->getClassInfo(i, &info), kResultOk);
        // The info carries the id as a raw byte array. Wrapping it in an FUID compares the bytes,
        // where the bare array would decay to a pointer.
        EXPECT_EQ(FUID::fromTUID(info.cid), e.cid);
        EXPECT_EQ(info.cardinality, PClassInfo::kManyInstances);
        EXPECT_STREQ(info.category, e.category);
        EXPECT_STREQ(info.name, e.name);

        PClassInfo2 info2;
        ASSERT_EQ(factory2->getClassInfo2(i, &info2), kResultOk);
        EXPECT_EQ(FUID::fromTUID(info2.cid), e.cid);
        EXPECT_EQ(info2.cardinality, PClassInfo::kManyInstances);
        EXPECT_STREQ(info2.category, e.category);
        EXPECT_STREQ(info2.name, e.name);
        EXPECT_EQ(info2.classFlags, e.flags);
        EXPECT_STREQ(info2.subCategories, e.subCategories);
        EXPECT_STREQ(info2.vendor, "");
        // The version texts are literals, so a new plug-in version or reported SDK version has to
        // be entered here and again in the Unicode form below.
        EXPECT_STREQ(info2.version, "1.0.0.0");
        EXPECT_STREQ(info2.sdkVersion, "VST 3.8.0");

        // In this form only name, vendor, version and SDK version are UTF-16. Category and
        // subcategories stay 8-bit, so they are compared without wide().
        PClassInfoW infoW;
        ASSERT_EQ(factory3->getClassInfoUnicode(i, &infoW), kResultOk);
        EXPECT_EQ(FUID::fromTUID(infoW.cid), e.cid);
        EXPECT_EQ(infoW.cardinality, PClassInfo::kManyInstances);
        EXPECT_STREQ(infoW.category, e.category);
        EXPECT_EQ(wide(infoW.name), e.name);
        EXPECT_EQ(infoW.classFlags, e.flags);
        EXPECT_STREQ(infoW.subCategories, e.subCategories);
        EXPECT_EQ(wide(infoW.vendor), "");
        EXPECT_EQ(wide(infoW.version), "1.0.0.0");
        EXPECT_EQ(wide(infoW.sdkVersion), "VST 3.8.0");
    }
    EXPECT_NE(PalvoroNQ::ProcessorClassId, PalvoroNQ::ControllerClassId);
}

TEST_F(ModuleTest, ClassInfoOutsideTheListIsRefused)
{
    FUnknownPtr<IPluginFactory3> factory3(factory());
    PClassInfo info;
    PClassInfo2 info2;
    PClassInfoW infoW;
    // With two classes the valid indexes are 0 and 1, so -1 and 2 are the nearest ones outside on
    // either side.
    for (int32 index : {-1, 2, 1000})
    {
        EXPECT_NE(factory()->getClassInfo(index, &info), kResultOk) << index;
        EXPECT_NE(factory3->getClassInfo2(index, &info2), kResultOk) << index;
        EXPECT_NE(factory3->getClassInfoUnicode(index, &infoW), kResultOk) << index;
    }
    // Index 0 is valid, so only the null target can be the cause of the refusal.
    EXPECT_NE(factory()->getClassInfo(0, nullptr), kResultOk);
}

TEST_F(ModuleTest, CreateInstanceAnswersWithTheRequestedInterface)
{
    struct Case
    {
        const char* name;
        FUID cid;
        FUID iid;
        bool created;
    };
    const Case cases[] = {
        {"processor as IComponent", PalvoroNQ::ProcessorClassId, Vst::IComponent::iid, true},
        {"processor as IAudioProcessor", PalvoroNQ::ProcessorClassId, Vst::IAudioProcessor::iid,
         true},
        {"processor as FUnknown", PalvoroNQ::ProcessorClassId, FUnknown::iid, true},
        {"controller as IEditController", PalvoroNQ::ControllerClassId, Vst::IEditController::iid,
         true},
        {"controller as IEditController2", PalvoroNQ::ControllerClassId, Vst::IEditController2::iid,
         true},
        {"controller is no IComponent", PalvoroNQ::ControllerClassId, Vst::IComponent::iid, false},
        {"processor is no IEditController", PalvoroNQ::ProcessorClassId, Vst::IEditController::iid,
         false},
        {"unknown class", FUID(1, 2, 3, 4), FUnknown::iid, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starts as a non-null dummy, so a null afterwards proves that createInstance wrote it and
        // did not just leave the variable alone.
        void* obj = reinterpret_cast<void*>(1);
        const tresult result = factory()->createInstance(c.cid.toTUID(), c.iid.toTUID(), &obj);
        if (!c.created)
        {
            EXPECT_NE(result, kResultOk);
            EXPECT_EQ(obj, nullptr);
            // A refused request leaves no object, so there is nothing to query or release.
            continue;
        }
        ASSERT_EQ(result, kResultOk);
        ASSERT_NE(obj, nullptr);
        auto* unknown = static_cast<FUnknown*>(obj);
        // The pointer is the one of the requested interface: asking it again for that
        // interface gives the same address.
        void* same = nullptr;
        // A successful query adds a reference. It is released again before the final check, which
        // would otherwise see 1 and not 0.
        ASSERT_EQ(unknown->queryInterface(c.iid.toTUID(), &same), kResultOk);
        EXPECT_EQ(same, obj);
        static_cast<FUnknown*>(same)->release();
        // Only the host's reference is left.
        EXPECT_EQ(unknown->release(), 0u);
    }

    // Missing arguments are refused without a crash and without an object.
    void* obj = reinterpret_cast<void*>(1);
    const TUID& processor = PalvoroNQ::ProcessorClassId.toTUID();
    EXPECT_NE(factory()->createInstance(nullptr, FUnknown::iid, &obj), kResultOk);
    EXPECT_EQ(obj, nullptr);
    // Sets the dummy again, since the call before has just cleared it.
    obj = reinterpret_cast<void*>(1);
    EXPECT_NE(factory()->createInstance(processor, nullptr, &obj), kResultOk);
    EXPECT_EQ(obj, nullptr);
    EXPECT_NE(factory()->createInstance(processor, FUnknown::iid, nullptr), kResultOk);
}

TEST_F(ModuleTest, TheProcessorNamesTheControllerClass)
{
    // With initialize off, the component has to name its controller class before the test host
    // initializes it.
    nqhost::Plugin plugin(module, {.initialize = false});
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    TUID cid;
    ASSERT_EQ(plugin.component()->getControllerClassId(cid), kResultOk);
    EXPECT_EQ(FUID::fromTUID(cid), PalvoroNQ::ControllerClassId);
}

TEST(ModuleBundle, LoadsTwiceAndEntriesNest)
{
    // Two hosts in one process load the same module; each entry has its exit.
    auto first = std::make_unique<nqhost::Module>();
    auto second = std::make_unique<nqhost::Module>();
    ASSERT_TRUE(first->ok()) << first->error();
    ASSERT_TRUE(second->ok()) << second->error();
    // Both Module objects share one loaded image in this process, so they must see the same
    // factory address.
    EXPECT_EQ(first->factory(), second->factory());
    // Runs the exit that belongs to the first entry. The plug-in created next shows that the
    // second entry still keeps the module usable.
    first.reset();
    nqhost::Plugin plugin(*second);
    EXPECT_TRUE(plugin.ok()) << plugin.error();
}

// The Unicode class info and every parameter title go through these conversions; hosts and
// files hand them malformed text too.
TEST(StringConvert, MalformedInputNeverFailsAndTruncationKeepsWholeCharacters)
{
    struct Case
    {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    // Each byte that belongs to no valid sequence becomes its own U+FFFD: the two cut bytes give
    // two, the three surrogate bytes three. The literal with \x80 is split because a hex escape
    // would swallow the following b as another digit.
    const Case cases[] = {
        {"ascii", "Fx|Drums", u"Fx|Drums"},
        {"two-byte", "Gr\xC3\xBC\xC3\x9F", u"Gr\u00FC\u00DF"},
        {"outside the basic plane", "\xF0\x9F\xA5\x81", u"\U0001F941"},
        {"lone continuation byte",
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"cut sequence", "a\xE2\x82", u"a\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VST3::StringConvert::convert(c.utf8), c.utf16);
    }
    // A lone surrogate from the host side becomes U+FFFD.
    EXPECT_EQ(VST3::StringConvert::convert(std::u16string(u"x\xD800y")), "x\xEF\xBF\xBDy");

    // Into a fixed buffer: the terminator always fits, a surrogate pair is never split.
    Vst::String128 buffer;
    // The size counts UTF-16 units including the terminator, not bytes.
    EXPECT_TRUE(VST3::StringConvert::convert("PalvoroWJ", buffer, 128));
    EXPECT_EQ(wide(buffer), "PalvoroWJ");
    char16 small[3];
    // The letter takes one unit, the character outside the basic plane two and the terminator one:
    // four units for three places. The conversion stops after the letter, ends the text at index 1
    // and reports the cut with false.
    EXPECT_FALSE(VST3::StringConvert::convert("a\xF0\x9F\xA5\x81", small, 3));
    EXPECT_EQ(small[0], u'a');
    EXPECT_EQ(small[1], 0);
    // With size 0 there is no room even for a terminator, so the call can only report failure.
    EXPECT_FALSE(VST3::StringConvert::convert("abc", small, 0));
}

} // namespace
