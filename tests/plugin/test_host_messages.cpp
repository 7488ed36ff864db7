// The controller's five messages to the processor: their ids and attributes as the processor
// reads them, and the dirty mark that follows the three which change the project. Processor and
// controller run in-process with the test host's context, the controller's messages passing a
// recorder on their way to the processor.
#include "support/InProcessPlugin.h"
#include "host/TestHost.h"
#include "model/InstanceMeta.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/PalvoroNQProcessor.h"

#include "pluginterfaces/vst/ivstmessage.h"
#include "protocol/NqMessages.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace PalvoroNQ;
using nqhost::ComponentHandler;
using Kind = nqhost::ComponentHandler::Kind;

namespace
{

using Bytes = std::vector<std::uint8_t>;

using inproc::SeenMessage;

// A processor and a controller as a host wires them; without a host context the controller
// gets no message objects.
class Wiring : public inproc::PluginPair
{
  public:
    explicit Wiring(bool hostContext = true) : PluginPair({.hostContext = hostContext}) {}
};

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// What the controller holds before a message is sent: none of it the default, so that a message
// built from stale or default data shows.
void giveControllerKnownData(PalvoroNQController& controller)
{
    controller.meta = InstanceMeta{3, "Floor tom", 0x1122334455667788ull, true};
    controller.kitState[1].present = true;
    controller.kitState[1].name = "Snare \xE2\x82\xAC";
    controller.kitState[1].zones.push_back({1, 127, {{"samples/snare.wav", "", 0, -3.0}}});
    controller.fprtBytes = {1, 2, 3, 4, 5};
    controller.tmplBytes = {9, 8, 7};
}

TEST(ControllerMessages, EachKindCarriesExactlyItsAttributesAndMarksDirtyWhenItShould)
{
    struct Case
    {
        const char* name;
        std::function<void(PalvoroNQController&)> send;
        std::string id;
        std::map<std::string, std::int64_t> ints;
        // Filled from the controller's data after giveControllerKnownData.
        std::function<std::map<std::string, Bytes>(const PalvoroNQController&)> binaries;
        bool dirty;
    };
    const auto none = [](const PalvoroNQController&) { return std::map<std::string, Bytes>{}; };
    const Case cases[] = {
        {"editor open",
         [](auto& c) { c.sendEditorOpen(true); },
         NqMessages::kEditorOpen,
         {{"open", 1}},
         none,
         false},
        {"editor closed",
         [](auto& c) { c.sendEditorOpen(false); },
         NqMessages::kEditorOpen,
         {{"open", 0}},
         none,
         false},
        {"learn on",
         [](auto& c) { c.sendLearn(true); },
         NqMessages::kLearn,
         {{"on", 1}},
         none,
         false},
        {"learn off",
         [](auto& c) { c.sendLearn(false); },
         NqMessages::kLearn,
         {{"on", 0}},
         none,
         false},
        {"kit",
         [](auto& c) { c.sendKit(); },
         NqMessages::kSetKit,
         {},
         [](const PalvoroNQController& c) {
             return std::map<std::string, Bytes>{{"json", bytesOf(serializeKitState(c.kitState))}};
         },
         true},
        {"meta",
         [](auto& c) { c.sendMeta(); },
         NqMessages::kSetMeta,
         {},
         [](const PalvoroNQController& c) {
             return std::map<std::string, Bytes>{{"meta", writeInstanceMeta(c.meta)}};
         },
         true},
        {"model",
         [](auto& c) { c.sendModel(); },
         NqMessages::kSetModel,
         {},
         [](const PalvoroNQController& c) {
             return std::map<std::string, Bytes>{{"fprt", c.fprtBytes}, {"tmpl", c.tmplBytes}};
         },
         true},
        {"model forgotten",
         [](auto& c)
         {
             c.fprtBytes.clear();
             c.tmplBytes.clear();
             c.sendModel();
         },
         NqMessages::kSetModel,
         {},
         [](const PalvoroNQController&) {
             return std::map<std::string, Bytes>{{"fprt", {}}, {"tmpl", {}}};
         },
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Wiring w;
        giveControllerKnownData(*w.controller);

        c.send(*w.controller);

        ASSERT_EQ(w.recorder->messages.size(), 1u);
        const SeenMessage& seen = w.recorder->messages[0];
        EXPECT_EQ(seen.id, c.id);
        EXPECT_EQ(seen.ints, c.ints);
        EXPECT_EQ(seen.binaries, c.binaries(*w.controller));
        EXPECT_EQ(seen.dirtyBefore, 0) << "the mark follows the message";
        const std::vector<ComponentHandler::Call> dirty = {{Kind::SetDirty, 0, 0.0, 1}};
        EXPECT_EQ(w.handler->calls(), c.dirty ? dirty : std::vector<ComponentHandler::Call>{});
    }
}

TEST(ControllerMessages, WithoutMessageObjectsOnlyTheProjectDataMarksDirty)
{
    Wiring w(/*hostContext=*/false);
    giveControllerKnownData(*w.controller);
    w.controller->sendEditorOpen(true);
    w.controller->sendLearn(true);
    EXPECT_EQ(w.handler->count(Kind::SetDirty), 0);
    w.controller->sendKit();
    w.controller->sendMeta();
    w.controller->sendModel();
    EXPECT_TRUE(w.recorder->messages.empty());
    EXPECT_EQ(w.handler->calls(), (std::vector<ComponentHandler::Call>(
                                      3, ComponentHandler::Call{Kind::SetDirty, 0, 0.0, 1})));
}

TEST(ControllerMessages, TheProcessorTakesKitAndModelFromTheirMessages)
{
    Wiring w;
    giveControllerKnownData(*w.controller);
    w.controller->sendKit();
    EXPECT_EQ(w.processor->kitStateForTesting(), serializeKitState(w.controller->kitState));

    // Bytes that are no model: the processor keeps none, and its model counter still moves.
    const std::uint64_t before = w.processor->modelCounterForTesting();
    w.controller->sendModel();
    EXPECT_GT(w.processor->modelCounterForTesting(), before);
}

} // namespace
