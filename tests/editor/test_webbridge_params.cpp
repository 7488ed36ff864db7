// The parameter page functions on the plug-in's own controller, made in-process with the test
// host's context and recording handler, served through the headless browser host.

#include "webbridge/HeadlessWebview.h"
#include "webbridge/WebviewControllerBindings.h"

#include "host/HostObjects.h"
#include "plugin/PalvoroNQController.h"
#include "model/ParamIds.h"

#include "pluginterfaces/vst/ivstmessage.h"
#include "protocol/NqMessages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace
{

using namespace Steinberg;
using namespace Steinberg::Vst;
using nqhost::ComponentHandler;
using webbridge::HeadlessWebview;
using webbridge::json;
using Kind = ComponentHandler::Kind;
namespace P = PalvoroNQ::ParamIds;

// Records the messages the controller sends to its peer.
class MessageRecorder : public IConnectionPoint
{
  public:
    struct Attr
    {
        std::string key;
        std::string type; // "int", "float", "string"
        std::int64_t i = 0;
        double f = 0.0;
        std::u16string s;
    };
    // The id is copied into a string and the attribute list is held by reference count, so both
    // can be read after the sender has released the message.
    struct Seen
    {
        std::string id;
        IPtr<IAttributeList> attributes;
    };
    // Starts the reference count at one, the reference that owned() later takes over.
    MessageRecorder() { FUNKNOWN_CTOR }
    virtual ~MessageRecorder(){FUNKNOWN_DTOR} tresult PLUGIN_API connect(IConnectionPoint*) override
    {
        return kResultOk;
    }
    tresult PLUGIN_API disconnect(IConnectionPoint*) override { return kResultOk; }
    tresult PLUGIN_API notify(IMessage* message) override
    {
        // The attribute pointer from the message is borrowed; storing it in an IPtr adds the
        // reference that keeps the list alive.
        seen.push_back({message->getMessageID(), message->getAttributes()});
        return kResultOk;
    }
    // Messages in order of arrival. Tests clear it between cases to count afresh.
    std::vector<Seen> seen;
    DECLARE_FUNKNOWN_METHODS
};
// Supplies reference counting and a queryInterface that answers for IConnectionPoint.
IMPLEMENT_FUNKNOWN_METHODS(MessageRecorder, IConnectionPoint, IConnectionPoint::iid)

// A host context that offers nothing: no messages can be made.
class BareContext : public FUnknown
{
  public:
    BareContext() { FUNKNOWN_CTOR }
    virtual ~BareContext(){FUNKNOWN_DTOR} DECLARE_FUNKNOWN_METHODS
};
// queryInterface here knows nothing but FUnknown, so a controller asking this context for the host
// application interface is turned down.
IMPLEMENT_FUNKNOWN_METHODS(BareContext, FUnknown, FUnknown::iid)

struct Fixture
{
    // owned() adopts the reference a new object starts with; a plain IPtr would add a second one
    // and the object would never be freed.
    IPtr<nqhost::HostContext> host = owned(new nqhost::HostContext(nullptr));
    IPtr<BareContext> bare = owned(new BareContext());
    IPtr<ComponentHandler> handler = owned(new ComponentHandler());
    IPtr<MessageRecorder> peer = owned(new MessageRecorder());
    IPtr<PalvoroNQ::PalvoroNQController> controller = owned(new PalvoroNQ::PalvoroNQController());
    std::unique_ptr<webbridge::WebviewControllerBindings> bindings;
    std::unique_ptr<HeadlessWebview> web = std::make_unique<HeadlessWebview>();
    // Each call takes a new id, so a reply can be matched to the call that caused it.
    int nextId = 1;

    // Passing false initialises the controller with the bare context, for the case where the host
    // cannot create messages. The casts give both branches of the conditional one common pointer
    // type.
    explicit Fixture(bool messages = true)
    {
        EXPECT_EQ(controller->initialize(messages ? static_cast<FUnknown*>(host.get())
                                                  : static_cast<FUnknown*>(bare.get())),
                  kResultOk);
        controller->setComponentHandler(handler);
        controller->connect(peer);
        bindings = std::make_unique<webbridge::WebviewControllerBindings>(controller.get());
        bindings->Bind(web.get());
        // Binding records a stub for each function; they are dropped so tests see just what their
        // own calls produce.
        web->clear();
    }
    ~Fixture()
    {
        // The bindings were given raw pointers to the controller and the web host, so they go
        // first, while both still exist. The controller is then cut off from its peer and handler
        // before it is terminated.
        bindings.reset();
        controller->disconnect(peer);
        controller->setComponentHandler(nullptr);
        controller->terminate();
    }

    // The page calls `method`; the value its promise settles with, or nothing without a reply.
    std::optional<json> call(const std::string& method, const json& params,
                             HeadlessWebview* on = nullptr)
    {
        HeadlessWebview& w = on ? *on : *web;
        const int id = nextId++;
        // Wipes everything recorded so far, earlier notices included, so count those before making
        // another call.
        w.clear();
        // Parameters travel as text, as they would from a page. Values JSON cannot express do not
        // survive this: NaN is written as null.
        w.postPageMessage(json({{"id", id}, {"method", method}, {"params", params}}).dump());
        // The reply is recognised by the text around its value. For id 4,
        // "window._rpc[4].resolve(true); delete window._rpc[4]" loses head and tail, and "true" is
        // parsed.
        const std::string head = "window._rpc[" + std::to_string(id) + "].resolve(";
        const std::string tail = "); delete window._rpc[" + std::to_string(id) + "]";
        // Notices are evaluated scripts as well, so the list is searched for the matching start
        // instead of taking its first entry.
        for (const auto& script : w.texts(HeadlessWebview::Op::EvalJS))
            if (script.rfind(head, 0) == 0)
                return json::parse(
                    script.substr(head.size(), script.size() - head.size() - tail.size()));
        // No reply is kept apart from a reply of null: the first is an empty optional, the second
        // an optional holding json(). Tests check them with EXPECT_FALSE and with a comparison to
        // json().
        return std::nullopt;
    }
    // Counts change notices by the start of the script; each match adds one, as true converts to
    // 1.
    static int notices(const HeadlessWebview& w)
    {
        int n = 0;
        for (const auto& script : w.texts(HeadlessWebview::Op::EvalJS))
            n += script.rfind("notifyParameterChange(", 0) == 0;
        return n;
    }
};

TEST(WebviewParams, FunctionsAreBoundInTableOrder)
{
    Fixture f;
    std::vector<std::string> names;
    for (const auto& [name, fn] : f.bindings->Functions())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "getParameterObject", "getParameterObjects", "subscribeParameter",
                         "setParamNormalized", "normalizedParamToPlain", "getParamNormalized",
                         "beginEdit", "performEdit", "endEdit", "getParameterCount",
                         "getSelectedUnit", "selectUnit", "sendMessage"}));
    // json::array() is needed for an empty list, since empty braces would build null. A braced
    // list such as {id} does become a one-element array.
    EXPECT_EQ(f.call("getParameterCount", json::array()), json(136));
}

TEST(WebviewParams, ParameterObjects)
{
    Fixture f;
    // A range parameter (with its own class id) in dB.
    auto threshold = f.call("getParameterObject", {P::kDetectThreshold});
    // Stops the test here if there was no reply, because the lines below dereference the optional.
    ASSERT_TRUE(threshold && threshold->is_object());
    EXPECT_EQ((*threshold)["isRangeParameter"], true);
    EXPECT_EQ((*threshold)["min"], -80.0);
    EXPECT_EQ((*threshold)["max"], 0.0);
    EXPECT_EQ((*threshold)["info"]["title"], "Detect Threshold");
    EXPECT_EQ((*threshold)["info"]["id"], P::kDetectThreshold);
    // The title comes back as text but the units as the raw 128-entry character array: 100 is 'd',
    // 66 is 'B', and the remaining 126 entries are zero.
    json units = json::array({100, 66});
    for (int i = 0; i < 126; ++i)
        units.push_back(0);
    EXPECT_EQ((*threshold)["info"]["units"], units);
    for (const char* key : {"normalized", "precision", "unitID"})
        EXPECT_TRUE(threshold->contains(key)) << key;
    for (const char* key : {"shortTitle", "stepCount", "flags", "defaultNormalizedValue"})
        EXPECT_TRUE((*threshold)["info"].contains(key)) << key;

    // An integer parameter counts as a range; a list does not and has no ends.
    EXPECT_EQ((*f.call("getParameterObject", {P::kMidiNote}))["isRangeParameter"], true);
    auto listen = f.call("getParameterObject", {P::kListen});
    ASSERT_TRUE(listen);
    EXPECT_EQ((*listen)["isRangeParameter"], false);
    EXPECT_FALSE(listen->contains("min"));
    EXPECT_FALSE(listen->contains("max"));

    // No such parameter, and ids far outside int32 (saturated, never undefined).
    EXPECT_EQ(f.call("getParameterObject", {99999}), json());
    // Saturates to 2147483647, an id no parameter has, so the answer is null and not a missing
    // reply.
    EXPECT_EQ(f.call("getParameterObject", {1e20}), json());
    EXPECT_EQ(f.call("getParameterObject", {-1e20}), json());
    // ParamIDs take booleans: true is parameter 1.
    EXPECT_EQ((*f.call("getParameterObject", {true}))["info"]["id"], 1);
    // A mistyped or missing id gets no reply.
    EXPECT_FALSE(f.call("getParameterObject", {"x"}));
    EXPECT_FALSE(f.call("getParameterObject", json::array()));
    // Null in place of the parameter array is treated like a missing id.
    EXPECT_FALSE(f.call("getParameterObject", json()));
}

TEST(WebviewParams, ParameterObjectListsAreIndexedById)
{
    Fixture f;
    // The outer array is the parameter list and the inner one its single argument, the ids.
    auto list = f.call("getParameterObjects", json::array({json::array({200, 1})}));
    ASSERT_TRUE(list && list->is_array());
    // The length is the largest id plus one, here 200 + 1, whatever order the ids came in.
    // Positions that were not asked for hold null.
    ASSERT_EQ(list->size(), 201u);
    for (std::size_t i = 0; i < list->size(); ++i)
    {
        if (i == 1 || i == 200)
            EXPECT_EQ((*list)[i]["info"]["id"], i);
        else
            EXPECT_TRUE((*list)[i].is_null()) << i;
    }
    // The argument need not be an array. A lone 3 acts as a list of one and gives 4 entries; an
    // object contributes its values, so 2 and 1 give 3; 2.9 is cut to 2 and also gives 3. When no
    // known parameter is named, the answer is null instead of an empty array.
    struct Case
    {
        const char* name;
        json ids;
        std::size_t size; // 0: null
    } cases[] = {
        {"empty", json::array(), 0},
        {"unknown", json::array({99999}), 0},
        {"null", json(), 0},
        {"single value", json(3), 4},
        {"object values", json({{"a", 2}, {"b", 1}}), 3},
        {"fractions truncated", json::array({2.9}), 3},
    };
    for (const auto& c : cases)
    {
        auto got = f.call("getParameterObjects", json::array({c.ids}));
        ASSERT_TRUE(got) << c.name;
        if (c.size == 0)
            EXPECT_TRUE(got->is_null()) << c.name;
        else
            EXPECT_EQ(got->size(), c.size) << c.name;
    }
    // One mistyped id fails the whole call, unlike an unknown id, which is merely left out.
    EXPECT_FALSE(f.call("getParameterObjects", json::array({json::array({"x"})})));
    EXPECT_FALSE(f.call("getParameterObjects", json::array()));
}

TEST(WebviewParams, EditsReachTheHostInOrderWithValuesLimited)
{
    Fixture f;
    const ParamID id = P::kDetectThreshold;
    EXPECT_EQ(f.call("beginEdit", {id}), json(true));
    EXPECT_EQ(f.call("performEdit", {id, 0.2}), json(true));
    EXPECT_EQ(f.call("performEdit", {id, 1.7}), json(true));
    EXPECT_EQ(f.call("endEdit", {id}), json(true));
    // The second value, 1.7, reaches the host as 1.0: it is limited to the normalized range, not
    // refused.
    EXPECT_EQ(f.handler->calls(), (std::vector<ComponentHandler::Call>{
                                      {Kind::BeginEdit, id, 0.0, 0},
                                      {Kind::PerformEdit, id, 0.2, 0},
                                      {Kind::PerformEdit, id, 1.0, 0},
                                      {Kind::EndEdit, id, 0.0, 0},
                                  }));
    // Forgets the accepted edits, so the final check concerns the refused ones alone.
    f.handler->clear();
    // Values refuse booleans and text; a value that is not finite fails the call.
    EXPECT_FALSE(f.call("performEdit", {id, true}));
    EXPECT_FALSE(f.call("performEdit", {id, "0.5"}));
    EXPECT_FALSE(f.call("performEdit", {id}));
    EXPECT_FALSE(f.call("setParamNormalized", {id, false}));
    // The function is looked up and called directly, because NaN and infinity would be lost on the
    // way through JSON text. A direct call also lets the exception out, where a page request would
    // simply get no reply.
    for (const auto& [name, fn] : f.bindings->Functions())
        if (name == "performEdit")
        {
            EXPECT_ANY_THROW(fn(f.web.get(), 1, name, {id, std::nan("")}));
            EXPECT_ANY_THROW(
                fn(f.web.get(), 1, name, {id, std::numeric_limits<double>::infinity()}));
        }
    EXPECT_TRUE(f.handler->calls().empty());
}

TEST(WebviewParams, ValuesAndUnits)
{
    Fixture f;
    const ParamID id = P::kDetectThreshold;
    EXPECT_EQ(f.call("setParamNormalized", {id, 0.5}), json(true));
    EXPECT_EQ(f.call("getParamNormalized", {id}), json(0.5));
    // Halfway through the range from -80 to 0 dB: -80 + 0.5 * 80 = -40.
    EXPECT_EQ(f.call("normalizedParamToPlain", {id, 0.5}), json(-40.0));
    // Extra arguments are ignored.
    EXPECT_EQ(f.call("getParamNormalized", {id, "extra"}), json(0.5));
    // An unknown parameter is still answered, with false; a missing reply is kept for arguments of
    // the wrong type.
    EXPECT_EQ(f.call("setParamNormalized", {99999, 0.5}), json(false));

    EXPECT_EQ(f.call("getSelectedUnit", json::array()), json(0));
    // The controller's own answer for a unit it does not have, as a number.
    auto code = f.call("selectUnit", {4242});
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->is_number_integer());
    // Compared with a direct call on the controller, so the test does not rely on a particular
    // result code.
    EXPECT_EQ(*code, f.controller->selectUnit(4242));
    EXPECT_FALSE(f.call("selectUnit", {"root"}));
}

TEST(WebviewParams, SubscriptionsFollowTheEditors)
{
    Fixture f;
    const ParamID id = P::kDetectThreshold;
    double value = 0.1;
    // Each change uses a new value. Six steps of 0.05 from 0.1 end near 0.4, so the limits of the
    // range are never reached.
    auto hostChange = [&] { f.controller->setParamNormalized(id, value += 0.05); };

    // Answers null and leaves no subscription behind, as the later list of subscribed ids shows.
    EXPECT_EQ(f.call("subscribeParameter", {99999}), json());
    EXPECT_EQ(f.call("subscribeParameter", {id}), json(true));
    f.web->clear();
    hostChange();
    ASSERT_EQ(Fixture::notices(*f.web), 1);
    // Built from the controller after the change, so it matches only if the notice carries the new
    // value.
    const auto expected =
        "notifyParameterChange(" +
        webbridge::WebviewControllerBindings::ParameterToJson(f.controller->getParameterObject(id))
            .dump() +
        ");";
    EXPECT_EQ(f.web->texts(HeadlessWebview::Op::EvalJS)[0], expected);

    EXPECT_EQ(f.call("subscribeParameter", {id}), json(true));
    f.web->clear();
    hostChange();
    // A second subscription to the same parameter adds a second notice per change, yet the id is
    // listed once.
    EXPECT_EQ(Fixture::notices(*f.web), 2);
    EXPECT_EQ(f.bindings->Subscribed(), std::vector<ParamID>{id});

    // The editor closes: nothing is reported.
    f.bindings->DetachWebview();
    f.web->clear();
    hostChange();
    EXPECT_EQ(Fixture::notices(*f.web), 0);

    // A new editor hears of earlier subscriptions without subscribing again.
    auto second = std::make_unique<HeadlessWebview>();
    f.bindings->Bind(second.get());
    second->clear();
    hostChange();
    // Both earlier subscriptions carry over, the repeated one included, and the old page stays
    // silent.
    EXPECT_EQ(Fixture::notices(*second), 2);
    EXPECT_EQ(Fixture::notices(*f.web), 0);

    // Its host deleted without a detach: the change finds no page and nothing breaks.
    second.reset();
    hostChange();

    // A live page is attached again first; otherwise the missing notices below could be due to
    // having no page and would say nothing about unsubscribing.
    f.bindings->Bind(f.web.get());
    f.bindings->UnsubscribeAll();
    EXPECT_TRUE(f.bindings->Subscribed().empty());
    f.web->clear();
    hostChange();
    EXPECT_EQ(Fixture::notices(*f.web), 0);
}

TEST(WebviewParams, SendMessageSetsAttributesByType)
{
    Fixture f;
    // type selects which getter is used and which field is compared: number for "int" and "float",
    // text for "string". Booleans are stored as integers, and an array element takes its position
    // as key, so 7 is found under "0".
    struct Case
    {
        const char* name;
        json attributes;
        const char* key;
        const char* type;
        double number;
        std::u16string text;
    } cases[] = {
        {"integer", {{"on", 1}}, "on", "int", 1, {}},
        {"boolean", {{"on", true}}, "on", "int", 1, {}},
        {"fraction", {{"on", 0.5}}, "on", "float", 0.5, {}},
        {"text", {{"name", "\xc3\xa9t\xc3\xa9"}}, "name", "string", 0, u"\u00e9t\u00e9"},
        {"array keys are indices", json::array({7}), "0", "int", 7, {}},
        {"a single value has an empty key", json(3), "", "int", 3, {}},
    };
    for (const auto& c : cases)
    {
        f.peer->seen.clear();
        EXPECT_EQ(f.call("sendMessage", {NqMessages::kLearn, c.attributes}), json(true)) << c.name;
        ASSERT_EQ(f.peer->seen.size(), 1u) << c.name;
        EXPECT_EQ(f.peer->seen[0].id, NqMessages::kLearn);
        // Borrowed from the recorded entry, which holds the reference; the pointer is good until
        // seen is cleared for the next case.
        IAttributeList* list = f.peer->seen[0].attributes;
        ASSERT_NE(list, nullptr);
        if (std::string(c.type) == "int")
        {
            int64 v = 0;
            EXPECT_EQ(list->getInt(c.key, v), kResultOk) << c.name;
            EXPECT_EQ(v, static_cast<int64>(c.number)) << c.name;
        }
        else if (std::string(c.type) == "float")
        {
            double v = 0;
            EXPECT_EQ(list->getFloat(c.key, v), kResultOk) << c.name;
            EXPECT_EQ(v, c.number) << c.name;
        }
        else
        {
            TChar text[64] = {};
            // getString takes the buffer size in bytes, hence sizeof and not the element count of
            // 64.
            EXPECT_EQ(list->getString(c.key, text, sizeof(text)), kResultOk) << c.name;
            // The buffer starts zeroed, so the text ends at a terminator. The five UTF-8 bytes
            // sent come back as three UTF-16 units.
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), c.text) << c.name;
        }
    }
    // Null, objects and arrays inside are skipped; the message still goes.
    f.peer->seen.clear();
    EXPECT_EQ(f.call("sendMessage", {"X", {{"n", nullptr}, {"o", json::object()}}}), json(true));
    ASSERT_EQ(f.peer->seen.size(), 1u);
    int64 v = 0;
    // The message arrived, but the null entry must not have become an integer attribute of zero.
    EXPECT_NE(f.peer->seen[0].attributes->getInt("n", v), kResultOk);
    // A message id that is not a text, or missing arguments: no reply, nothing sent.
    f.peer->seen.clear();
    EXPECT_FALSE(f.call("sendMessage", {5, json::object()}));
    EXPECT_FALSE(f.call("sendMessage", {"X"}));
    EXPECT_TRUE(f.peer->seen.empty());
}

TEST(WebviewParams, SendMessageWithoutHostMessagesStillAnswersTrue)
{
    // With the bare context no message object can be created, so nothing reaches the peer. The
    // reply is still true, which means the page cannot take it as proof of delivery.
    Fixture f(false);
    EXPECT_EQ(f.call("sendMessage", {NqMessages::kLearn, {{"on", 1}}}), json(true));
    EXPECT_TRUE(f.peer->seen.empty());
}

} // namespace
