#include "platform/Https.h"

#include "platform/windows/Wide.h"

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace PalvoroNQ::platform
{

namespace
{

struct InternetDeleter
{
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

using Clock = std::chrono::steady_clock;

std::wstring environmentVariable(const wchar_t* name)
{
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    if (length == 0 || length >= size)
        return {};
    value.resize(length);
    return value;
}

// The session, with the proxy from the environment (https_proxy, no_proxy), else the system's
// WinHTTP proxy.
Internet openSession(const std::string& userAgent)
{
    const std::wstring agent = windows::widen(userAgent);
    std::wstring proxy = environmentVariable(L"https_proxy");
    if (proxy.empty())
        proxy = environmentVariable(L"HTTPS_PROXY");
    while (!proxy.empty() && proxy.back() == L'/')
        proxy.pop_back();
    // The environment names the proxy as curl takes it, "http://host:port"; WinHTTP takes
    // "host:port" (Wine would look up a host named "http").
    if (proxy.size() > 7 && _wcsnicmp(proxy.c_str(), L"http://", 7) == 0)
        proxy.erase(0, 7);
    if (proxy.empty())
        return Internet(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    std::wstring bypass = environmentVariable(L"no_proxy");
    if (bypass.empty())
        bypass = environmentVariable(L"NO_PROXY");
    std::replace(bypass.begin(), bypass.end(), L',', L';');
    return Internet(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0));
}

struct Target
{
    std::wstring host;
    INTERNET_PORT port = 443;
    std::wstring path;
};

// Where a redirect's Location leads: an absolute https address, or a path on the same server.
// Anything else (another scheme, a relative reference) is refused.
bool redirectTarget(const std::wstring& location, Target& target)
{
    if (!location.empty() && location[0] == L'/' && (location.size() < 2 || location[1] != L'/'))
    {
        target.path = location;
        return true;
    }
    if (location.size() < 8 || _wcsnicmp(location.c_str(), L"https://", 8) != 0)
        return false;
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    wchar_t host[256] = {};
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(location.c_str(), static_cast<DWORD>(location.size()), 0, &parts) ||
        parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0)
        return false;
    target.host.assign(host, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr)
        target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path.empty())
        target.path = L"/";
    return true;
}

int remainingMs(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Reads one response's body, held to `cap` bytes, within the deadline.
bool readBody(HINTERNET request, std::size_t cap, Clock::time_point deadline, std::string& body)
{
    body.clear();
    for (;;)
    {
        if (remainingMs(deadline) == 0)
            return false;
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available))
            return false;
        if (available == 0)
            return true;
        if (available > cap - body.size())
            return false;
        const std::size_t start = body.size();
        body.resize(start + available);
        DWORD read = 0;
        if (!WinHttpReadData(request, body.data() + start, available, &read))
            return false;
        body.resize(start + read);
        if (read == 0)
            return true;
    }
}

} // namespace

bool prepareHttps()
{
    // WinHTTP needs no process-wide set-up.
    return true;
}

HttpsResponse httpsGet(const HttpsEndpoint& endpoint, const HttpsGetRequest& request)
{
    // This form trusts the system's store alone; a request that names its own trusted
    // certificates cannot be honoured and fails.
    if (!endpoint.caFile.empty() || endpoint.host.empty() || request.path.empty() ||
        request.path[0] != '/' || endpoint.port <= 0 || endpoint.port > 65535)
        return {};
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(1L, endpoint.totalTimeoutS));
    try
    {
        Internet session = openSession(request.userAgent);
        if (!session)
            return {};
        // TLS 1.2 and later only.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                         sizeof protocols);

        Target target{windows::widen(endpoint.host), static_cast<INTERNET_PORT>(endpoint.port),
                      windows::widen(request.path)};
        if (target.host.empty() || target.path.empty())
            return {};
        for (long hop = 0; hop <= request.maxRedirects; ++hop)
        {
            const int left = remainingMs(deadline);
            if (left == 0)
                return {};
            const int connect = static_cast<int>(std::min<long>(endpoint.connectTimeoutMs, left));
            const int stall = static_cast<int>(
                std::min<long long>(static_cast<long long>(endpoint.stallTimeoutS) * 1000, left));
            if (!WinHttpSetTimeouts(session.get(), connect, connect, stall, stall))
                return {};
            Internet connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
            if (!connection)
                return {};
            Internet handle(WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(),
                                               nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
            if (!handle)
                return {};
            // Redirects are followed here, so that each one is checked for HTTPS and its body
            // held to the cap. The wait for the response's head has a time-out of its own,
            // which the session's time-outs leave at 90 s.
            DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
            DWORD headWait = static_cast<DWORD>(stall);
            if (!WinHttpSetOption(handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                                  sizeof policy) ||
                !WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait,
                                  sizeof headWait) ||
                !WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                    WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
                !WinHttpReceiveResponse(handle.get(), nullptr))
                return {};
            DWORD status = 0, size = sizeof status;
            if (!WinHttpQueryHeaders(
                    handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                    WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) ||
                status == 0 || status > 999)
                return {};
            std::string body;
            if (!readBody(handle.get(), request.maxBodyBytes, deadline, body))
                return {};
            const bool redirect =
                status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
            if (!redirect)
            {
                HttpsResponse response;
                response.status = static_cast<std::int32_t>(status);
                response.body = std::move(body);
                return response;
            }
            DWORD bytes = 0;
            WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                                WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0)
                return {};
            std::wstring location(bytes / sizeof(wchar_t) + 1, L'\0');
            if (!WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_LOCATION,
                                     WINHTTP_HEADER_NAME_BY_INDEX, location.data(), &bytes,
                                     WINHTTP_NO_HEADER_INDEX))
                return {};
            location.resize(bytes / sizeof(wchar_t));
            if (!redirectTarget(location, target))
                return {};
        }
        return {};
    }
    catch (...)
    {
        return {};
    }
}

} // namespace PalvoroNQ::platform
