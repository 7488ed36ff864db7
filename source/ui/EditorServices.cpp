#include "ui/EditorServices.h"

#include "platform/OpenUrl.h"
#include "ui/NqBindings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace PalvoroNQ
{

namespace
{

// "https://" or "http://" in any case, as the update answer keeps it: the link with its scheme
// in lower case (what every browser and URL handler knows) and the rest as it came; empty for
// any other text.
std::string webLink(const std::string& url)
{
    for (const std::string_view scheme : {"https://", "http://"})
        if (url.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), url.begin(),
                       [](char a, char b)
                       { return a == std::tolower(static_cast<unsigned char>(b)); }))
            return std::string(scheme) + url.substr(scheme.size());
    return {};
}

} // namespace

bool openUrlInShell(const std::string& url)
{
    std::string link = webLink(url);
    return !link.empty() && platform::openWebLink(std::move(link));
}

bool postKeyToHostWindow(void* window, const nlohmann::json& params, platform::HeldModifiers& held)
{
    if (window == nullptr || !params.is_array() || params.size() < 6)
        return false;
    platform::HostKey key;
    if (!(params[1].is_boolean() || params[1].is_number()) ||
        !webbridge::ReadInt32(params[1], key.code) || key.code < 1 || key.code > 254)
        return false;
    key.down = flagArg(params, 0) != 0;
    key.extended = flagArg(params, 2) != 0;
    key.repeat = flagArg(params, 3) != 0;
    key.alt = flagArg(params, 4) != 0;
    // The page reports Ctrl held as the sixth flag and Shift, when it can, as a seventh.
    key.ctrlHeld = flagArg(params, 5) != 0;
    if (params.size() > 6)
        key.shiftHeld = flagArg(params, 6) != 0;
    return platform::sendKeyToHostWindow(window, key, held);
}

} // namespace PalvoroNQ
