/*
 * Registers the page's four update functions on the webview and passes their calls on to the
 * check's state. Three of them can first change a setting, then all four answer in the same way,
 * with currentUpdateResult turned into JSON, so the page sees the effect of its call in the reply.
 * The lock is taken and released inside the called functions, so none is held here between the
 * change and the answer.
 */
#include "update/UpdateBindings.h"

#include "update/UpdateResult.h"

#include <stdexcept>

namespace PalvoroNQ
{

namespace
{

using webbridge::json;

// The first positional argument, or null when there is none. The page's stubs always send an
// array; null and an empty object carry no arguments, anything else fails the request.
const json* firstArgument(const json& params)
{
    // The pointer refers into params, so it is valid only as long as the caller's array.
    if (params.is_array())
        return params.empty() ? nullptr : &params.front();
    if (params.is_null() || (params.is_object() && params.empty()))
        return nullptr;
    throw std::invalid_argument("update function parameters are not an argument list");
}

} // namespace

void UpdateBindings::Bind(webbridge::Webview* webview)
{
    // The functions capture the state and not this object, so they do not depend on the
    // UpdateBindings staying alive, but the state must outlive them.
    UpdateCheckState* const check = &state;
    webview->BindFunction("getUpdateCheckResult",
                          [check](webbridge::Webview*, webbridge::int32, const std::string&,
                                  const json&) -> const json
                          { return updateResultToJson(currentUpdateResult(*check)); });
    webview->BindFunction("setUpdateCheckEnabled",
                          [check](webbridge::Webview*, webbridge::int32, const std::string&,
                                  const json& params) -> const json
                          {
                              // Without a boolean first argument, as for [] or ["true"], nothing
                              // is stored and the current result is still returned.
                              if (const json* enabled = firstArgument(params);
                                  enabled != nullptr && enabled->is_boolean())
                                  storeUpdateCheckEnabled(enabled->get<bool>(), *check);
                              return updateResultToJson(currentUpdateResult(*check));
                          });
    webview->BindFunction("remindUpdateLater",
                          [check](webbridge::Webview*, webbridge::int32, const std::string&,
                                  const json&) -> const json
                          {
                              snoozeUpdate(*check);
                              return updateResultToJson(currentUpdateResult(*check));
                          });
    webview->BindFunction("skipUpdateVersion",
                          [check](webbridge::Webview*, webbridge::int32, const std::string&,
                                  const json& params) -> const json
                          {
                              if (const json* version = firstArgument(params);
                                  version != nullptr && version->is_string())
                                  storeSkippedVersion(version->get_ref<const std::string&>(),
                                                      *check);
                              return updateResultToJson(currentUpdateResult(*check));
                          });
}

} // namespace PalvoroNQ
