/*
 * Asks the version service for a path and turns the answer into a VersionInfo. httpGet and
 * httpGetFrom return the reply with its status; versionInfoFromResponse drops a reply without a
 * success status and hands the rest to parseVersionInfo, which checks each member by itself.
 * Failures show as default values, not as error codes.
 */
#include "update/UpdateAnswer.h"

#include "update/UpdateText.h"

#include <nlohmann/json.hpp>

#ifndef PALVORO_UPDATE_HOST
#define PALVORO_UPDATE_HOST "updates.palvorodsp.example"
#endif

namespace PalvoroNQ
{

namespace
{

bool isSuccess(std::int32_t status)
{
    return status >= 200 && status <= 299;
}

// A member that is missing or is not a text reads as empty.
std::string textMember(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get_ref<const std::string&>();
}

} // namespace

platform::HttpsEndpoint updateServiceEndpoint()
{
    platform::HttpsEndpoint endpoint;
    endpoint.host = PALVORO_UPDATE_HOST;
    endpoint.port = 443;
    return endpoint;
}

HttpResponse httpGet(const std::string& path)
{
    return httpGetFrom(updateServiceEndpoint(), path);
}

HttpResponse httpGetFrom(const platform::HttpsEndpoint& endpoint, const std::string& path)
{
    platform::HttpsGetRequest request;
    request.path = path;
    request.userAgent = kUpdateUserAgent;
    request.maxBodyBytes = kMaxUpdateBodyBytes;
    platform::HttpsResponse received = platform::httpsGet(endpoint, request);
    HttpResponse response;
    // Status 0 means the request failed, so the default response goes back: ok false and an empty
    // body.
    if (received.status == 0)
        return response;
    response.status = received.status;
    response.ok = isSuccess(received.status);
    response.body = std::move(received.body);
    return response;
}

VersionInfo versionInfoFromResponse(std::int32_t status, std::string_view body)
{
    if (!isSuccess(status))
        return {};
    return parseVersionInfo(body);
}

VersionInfo parseVersionInfo(std::string_view text)
{
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, and is_object() turns that away along with arrays and plain values.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object())
        return {};
    VersionInfo info;
    info.version = trimBlanks(textMember(document, "version"));
    if (!isValidVersion(info.version))
        return {};
    info.ok = true;
    // A refused url only leaves info.url empty; the version still counts as valid.
    if (std::string url = trimBlanks(textMember(document, "url")); isSafeDownloadUrl(url))
        info.url = std::move(url);
    info.notes = sanitizeNotes(textMember(document, "notes"));
    return info;
}

} // namespace PalvoroNQ
