#pragma once

// The request to the version service and what its answer means: the reply as received, and the
// version document read from it with every member checked.

#include "platform/Https.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace PalvoroNQ
{

inline constexpr const char* kUpdateUserAgent = "PalvoroNQ-UpdateCheck/1.0";
inline constexpr std::size_t kMaxUpdateBodyBytes = 65536;

struct HttpResponse
{
    bool ok = false;         // status 200 to 299
    std::int32_t status = 0; // 0 when the request failed
    std::string body;
};

struct VersionInfo
{
    bool ok = false; // a valid version document was read; else every text is empty
    std::string version;
    std::string url;
    std::string notes;

    bool operator==(const VersionInfo&) const = default;
};

// The version service (the build's update host on port 443, the system's trust store).
platform::HttpsEndpoint updateServiceEndpoint();

// GET of `path` from the version service.
HttpResponse httpGet(const std::string& path);
// The same request against another endpoint (tests: a local server and its certificate).
HttpResponse httpGetFrom(const platform::HttpsEndpoint& endpoint, const std::string& path);

// parseVersionInfo of the body for a status of 200 to 299; empty for any other status.
VersionInfo versionInfoFromResponse(std::int32_t status, std::string_view body);
// A JSON object with a valid "version"; "url" kept when safe, "notes" sanitised. Never throws:
// text that is not JSON, or not valid UTF-8, gives an empty answer.
VersionInfo parseVersionInfo(std::string_view text);

} // namespace PalvoroNQ
