/*
 * Answers page calls about an edit controller's parameters, units and messages, and pushes
 * parameter changes back to the page. The constructor wraps the private handlers as binding
 * functions, and Bind installs them on a page. Handlers that take arguments check them through arg
 * and the read helpers, which throw on bad input, so such a request ends in Webview's catch
 * without a reply. Subscriptions run the other way: one shared proxy is registered on the
 * parameters, and its update evaluates notifyParameterChange in the page it currently points to.
 */
#include "webbridge/WebviewControllerBindings.h"

#include "vst3/StringConvert.h"

#include "base/source/updatehandler.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstunits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace webbridge
{

using Steinberg::FUnknown;
using Steinberg::IPtr;
using Steinberg::kResultOk;
using Steinberg::Vst::Parameter;
using Steinberg::Vst::ParamID;

// Registered as a dependent of every subscribed parameter; the SDK's update handler calls it
// synchronously on the thread that changed the parameter (the controller's: the UI thread).
class ParameterDependenciesProxy : public Steinberg::FObject
{
  public:
    // Weak: the page's host may be deleted before the controller hears of it.
    std::weak_ptr<Webview* const> webview;

    void PLUGIN_API update(FUnknown* changed, Steinberg::int32 message) override
    {
        if (message != kChanged)
            return;
        // The lock keeps the shared pointer cell alive, not the host it names; the host gives the
        // cell up on destruction.
        auto link = webview.lock();
        if (!link)
            return;
        auto* parameter = Steinberg::FCast<Parameter>(changed);
        if (!parameter)
            return;
        try
        {
            // Invalid UTF-8 in a title is replaced instead of throwing, so the change still
            // reaches the page; replies use the strict mode and fail.
            const std::string script = "notifyParameterChange(" +
                                       WebviewControllerBindings::ParameterToJson(parameter).dump(
                                           -1, ' ', false, json::error_handler_t::replace) +
                                       ");";
            (*link)->EvalJS(script, nullptr);
        }
        catch (...)
        {
            // Nothing may escape into the parameter's change notification.
        }
    }

    OBJ_METHODS(ParameterDependenciesProxy, FObject)
};

namespace
{

// The returned reference points into `params`, so it is good only while the request's arguments
// exist.
const json& arg(const json& params, std::size_t index)
{
    if (!params.is_array() || params.size() <= index)
        throw std::invalid_argument("missing argument");
    return params[index];
}

// Ids are read as signed and then converted to unsigned: -1 becomes 4294967295, while 3000000000
// is first saturated by ReadInt32 to 2147483647.
ParamID readId(const json& value)
{
    int32 id = 0;
    if (!ReadInt32(value, id))
        throw std::invalid_argument("not an id");
    return static_cast<ParamID>(id);
}

int32 readInt(const json& value)
{
    int32 out = 0;
    if (!ReadInt32(value, out))
        throw std::invalid_argument("not an integer");
    return out;
}

// Values take numbers only; a boolean is not a value.
double readValue(const json& value)
{
    if (!value.is_number())
        throw std::invalid_argument("not a number");
    return value.get<double>();
}

std::string utf8(const Steinberg::Vst::TChar* text, std::uint32_t max)
{
    return VST3::StringConvert::convert(text, max);
}

// The JSON type picks the attribute type, and the receiver has to read it back with the matching
// getter. Script writes the number 1.0 as 1, so it arrives as an integer and is stored with
// setInt, while 0.5 goes to setFloat.
void setAttribute(Steinberg::Vst::IAttributeList* list, const std::string& key, const json& value)
{
    const char* id = key.c_str();
    switch (value.type())
    {
    case json::value_t::number_float:
        list->setFloat(id, value.get<double>());
        break;
    case json::value_t::number_integer:
        list->setInt(id, value.get<std::int64_t>());
        break;
    case json::value_t::number_unsigned:
    {
        const auto v = value.get<std::uint64_t>();
        constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Clamped before the cast, as the attribute is signed: 18446744073709551615 is stored as
        // 9223372036854775807.
        list->setInt(id, static_cast<std::int64_t>(std::min(v, top)));
        break;
    }
    case json::value_t::boolean:
        list->setInt(id, value.get<bool>() ? 1 : 0);
        break;
    case json::value_t::string:
    {
        const std::u16string text = VST3::StringConvert::convert(value.get<std::string>());
        list->setString(id, reinterpret_cast<const Steinberg::Vst::TChar*>(text.c_str()));
        break;
    }
    // Parsed JSON text never yields this type; it occurs only in values built in C++.
    case json::value_t::binary:
    {
        const auto& bytes = value.get_binary();
        list->setBinary(id, bytes.data(), static_cast<Steinberg::uint32>(bytes.size()));
        break;
    }
    default:
        break; // null, objects and arrays
    }
}

} // namespace

// Each wrapper captures `this` as a raw pointer, and Bind copies the wrappers into the page's
// table, so this object has to outlive the last call a page can make through them.
WebviewControllerBindings::WebviewControllerBindings(Steinberg::Vst::EditController* c)
    : controller(c)
{
    using Member = json (WebviewControllerBindings::*)(const json&);
    const std::pair<const char*, Member> table[] = {
        {"getParameterObject", &WebviewControllerBindings::getParameterObject},
        {"getParameterObjects", &WebviewControllerBindings::getParameterObjects},
        {"subscribeParameter", &WebviewControllerBindings::subscribeParameter},
        {"setParamNormalized", &WebviewControllerBindings::setParamNormalized},
        {"normalizedParamToPlain", &WebviewControllerBindings::normalizedParamToPlain},
        {"getParamNormalized", &WebviewControllerBindings::getParamNormalized},
        {"beginEdit", &WebviewControllerBindings::beginEdit},
        {"performEdit", &WebviewControllerBindings::performEdit},
        {"endEdit", &WebviewControllerBindings::endEdit},
        {"getParameterCount", &WebviewControllerBindings::getParameterCount},
        {"getSelectedUnit", &WebviewControllerBindings::getSelectedUnit},
        {"selectUnit", &WebviewControllerBindings::selectUnit},
        {"sendMessage", &WebviewControllerBindings::sendMessage},
    };
    for (const auto& [name, member] : table)
        functions.emplace_back(
            name,
            [this, member](Webview*, int32, const std::string&, const json& params) -> const json
            { return (this->*member)(params); });
}

WebviewControllerBindings::~WebviewControllerBindings()
{
    // With subscriptions left, this looks parameters up through the controller, which must still
    // be alive here.
    UnsubscribeAll();
    if (proxy)
    {
        // Registrations on parameters that are already gone are dropped too, so the handler
        // never calls a deleted proxy.
        if (auto* handler = Steinberg::FObject::getUpdateHandler())
            handler->removeDependent(nullptr, proxy);
    }
}

void WebviewControllerBindings::Bind(Webview* webview)
{
    for (const auto& [name, fn] : functions)
        webview->BindFunction(name, fn);
    // The proxy is made here or by subscribeParameter, whichever runs first, and then kept, so
    // parameters registered earlier need no new registration when the page changes.
    if (!proxy)
        proxy = Steinberg::owned(new ParameterDependenciesProxy);
    proxy->webview = webview->Weak();
}

void WebviewControllerBindings::DetachWebview()
{
    if (proxy)
        proxy->webview.reset();
}

void WebviewControllerBindings::DetachWebview(const std::weak_ptr<Webview* const>& page)
{
    // Neither handle ordering before the other means both share one owner. This works for expired
    // handles too, where lock would return null and could not tell pages apart. If page A closes
    // after page B was bound, the owners differ and B keeps its notices.
    if (proxy && !proxy->webview.owner_before(page) && !page.owner_before(proxy->webview))
        proxy->webview.reset();
}

void WebviewControllerBindings::UnsubscribeAll()
{
    if (!proxy || !controller)
        return;
    // A parameter the controller no longer knows is skipped; the destructor drops such
    // registrations through the update handler.
    for (ParamID id : subscribed)
        if (Parameter* parameter = controller->getParameterObject(id))
            parameter->removeDependent(proxy);
    subscribed.clear();
}

json WebviewControllerBindings::ParameterToJson(Parameter* parameter)
{
    const Steinberg::Vst::ParameterInfo& info = parameter->getInfo();
    json units = json::array();
    // The whole fixed array goes out as numbers, including the terminator and what follows it:
    // units "dB" begin 100, 66, 0.
    for (auto unit : info.units)
        units.push_back(static_cast<std::uint16_t>(unit));
    json out = {
        {"normalized", parameter->getNormalized()},
        {"precision", parameter->getPrecision()},
        {"unitID", parameter->getUnitID()},
        {"info",
         {
             {"id", info.id},
             {"title", utf8(info.title, 128)},
             {"shortTitle", utf8(info.shortTitle, 128)},
             {"units", std::move(units)},
             {"stepCount", info.stepCount},
             {"flags", info.flags},
             {"defaultNormalizedValue", info.defaultNormalizedValue},
         }},
    };
    // The class test that also answers for subclasses with class ids of their own.
    const bool isRange = parameter->isTypeOf(Steinberg::Vst::RangeParameter::getFClassID(), true);
    out["isRangeParameter"] = isRange;
    if (isRange)
    {
        auto* range = static_cast<Steinberg::Vst::RangeParameter*>(parameter);
        out["min"] = range->getMin();
        out["max"] = range->getMax();
    }
    return out;
}

json WebviewControllerBindings::getParameterObject(const json& params)
{
    Parameter* parameter = controller->getParameterObject(readId(arg(params, 0)));
    return parameter ? ParameterToJson(parameter) : json();
}

json WebviewControllerBindings::getParameterObjects(const json& params)
{
    // Takes an array of ids, an object whose values are ids, or a single id; null asks for
    // nothing. The pointers refer into `params`, which outlives them.
    const json& ids = arg(params, 0);
    std::vector<const json*> items;
    if (ids.is_array() || ids.is_object())
        for (const auto& item : ids)
            items.push_back(&item);
    else if (!ids.is_null())
        items.push_back(&ids);
    // Read every id first, so a mistyped one fails the call before anything is built.
    std::vector<ParamID> wanted;
    for (const json* item : items)
        wanted.push_back(readId(*item));
    json result;
    for (ParamID id : wanted)
    {
        Parameter* parameter = controller->getParameterObject(id);
        if (!parameter)
            continue;
        if (!result.is_array())
            result = json::array();
        // Parameters sit at the index equal to their id, with null in the gaps. Ids [4, 1] give
        // five entries with 1 and 4 filled, so the length follows the largest known id. With no
        // known id the result stays null.
        while (result.size() <= id)
            result.push_back(nullptr);
        result[id] = ParameterToJson(parameter);
    }
    return result;
}

json WebviewControllerBindings::subscribeParameter(const json& params)
{
    const ParamID id = readId(arg(params, 0));
    Parameter* parameter = controller->getParameterObject(id);
    if (!parameter)
        return nullptr;
    if (!proxy)
        proxy = Steinberg::owned(new ParameterDependenciesProxy);
    parameter->addDependent(proxy);
    if (std::find(subscribed.begin(), subscribed.end(), id) == subscribed.end())
        subscribed.push_back(id);
    return true;
}

json WebviewControllerBindings::setParamNormalized(const json& params)
{
    const ParamID id = readId(arg(params, 0));
    const double value = readValue(arg(params, 1));
    // Sets the controller's value without going through performEdit, so this call reports no edit
    // to the host. The value is passed on unclamped.
    return controller->setParamNormalized(id, value) == kResultOk;
}

json WebviewControllerBindings::normalizedParamToPlain(const json& params)
{
    const ParamID id = readId(arg(params, 0));
    const double value = readValue(arg(params, 1));
    return controller->normalizedParamToPlain(id, value);
}

json WebviewControllerBindings::getParamNormalized(const json& params)
{
    return controller->getParamNormalized(readId(arg(params, 0)));
}

json WebviewControllerBindings::beginEdit(const json& params)
{
    // The page has to bracket its performEdit calls with beginEdit and endEdit for the same id;
    // nothing here tracks whether an edit is open.
    return controller->beginEdit(readId(arg(params, 0))) == kResultOk;
}

json WebviewControllerBindings::performEdit(const json& params)
{
    const ParamID id = readId(arg(params, 0));
    const double value = readValue(arg(params, 1));
    // The host is handed a normalized value only.
    if (!std::isfinite(value))
        throw std::invalid_argument("not a finite value");
    // std::clamp hands NaN back unchanged, which is why the test above comes first; 1.2 becomes
    // 1.0, while infinity is refused rather than clamped.
    return controller->performEdit(id, std::clamp(value, 0.0, 1.0)) == kResultOk;
}

json WebviewControllerBindings::endEdit(const json& params)
{
    return controller->endEdit(readId(arg(params, 0))) == kResultOk;
}

json WebviewControllerBindings::getParameterCount(const json&)
{
    return controller->getParameterCount();
}

json WebviewControllerBindings::getSelectedUnit(const json&)
{
    // A controller that does not offer IUnitInfo makes the call throw, so the page gets no reply
    // rather than null.
    Steinberg::FUnknownPtr<Steinberg::Vst::IUnitInfo> units(controller->unknownCast());
    if (!units)
        throw std::invalid_argument("no units");
    return units->getSelectedUnit();
}

json WebviewControllerBindings::selectUnit(const json& params)
{
    const int32 unit = readInt(arg(params, 0));
    Steinberg::FUnknownPtr<Steinberg::Vst::IUnitInfo> units(controller->unknownCast());
    if (!units)
        throw std::invalid_argument("no units");
    // The raw result code is returned, so success arrives as 0, unlike the edit functions, which
    // answer true.
    return units->selectUnit(unit);
}

json WebviewControllerBindings::sendMessage(const json& params)
{
    const json& idArg = arg(params, 0);
    if (!idArg.is_string())
        throw std::invalid_argument("not a message id");
    const std::string messageId = idArg.get<std::string>();
    const json& attributes = arg(params, 1);
    // allocateMessage hands over a reference, which `owned` takes without adding one. The answer
    // is true with or without a message, so it confirms the arguments and not the delivery.
    IPtr<Steinberg::Vst::IMessage> message = Steinberg::owned(controller->allocateMessage());
    if (!message)
        return true;
    message->setMessageID(messageId.c_str());
    if (Steinberg::Vst::IAttributeList* list = message->getAttributes())
    {
        // An array uses its positions as attribute names: [10, 20] sets "0" to 10 and "1" to 20. A
        // lone value becomes a single attribute.
        if (attributes.is_object())
            for (const auto& [key, value] : attributes.items())
                setAttribute(list, key, value);
        else if (attributes.is_array())
            for (std::size_t i = 0; i < attributes.size(); ++i)
                setAttribute(list, std::to_string(i), attributes[i]);
        else
            setAttribute(list, "", attributes);
    }
    controller->sendMessage(message);
    return true;
}

} // namespace webbridge
