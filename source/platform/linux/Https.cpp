#include "platform/Https.h"

#include <curl/curl.h>

#include <memory>

namespace PalvoroNQ::platform
{

namespace
{

struct EasyHandleDeleter
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

struct Transfer
{
    std::string body;
    std::size_t maxBodyBytes = 0;
};

// libcurl's download counter covers every body it receives, the ones of redirects it reads and
// drops too, and starts again at 0 for each response. The counter includes a chunked body's
// framing, so it gets room for that beyond the cap the write callback holds the final body to.
int watchDownload(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    const auto& transfer = *static_cast<const Transfer*>(user);
    const auto limit = static_cast<curl_off_t>(transfer.maxBodyBytes) * 2 + 4096;
    return received > limit ? 1 : 0; // non-zero ends the transfer
}

std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Returning less than was given ends the transfer at once with a write error.
    if (bytes > transfer.maxBodyBytes - transfer.body.size())
        return 0;
    transfer.body.append(data, bytes);
    return bytes;
}

std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    // A new status line starts another response (after a redirect or a proxy's answer): only
    // the final response's body counts, against the cap too.
    const std::size_t bytes = size * count;
    if (bytes >= 5 && std::string_view(data, 5) == "HTTP/")
        static_cast<Transfer*>(user)->body.clear();
    return bytes;
}

template <typename Value> bool set(CURL* handle, CURLoption option, Value value)
{
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

} // namespace

bool prepareHttps()
{
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

HttpsResponse httpsGet(const HttpsEndpoint& endpoint, const HttpsGetRequest& request)
{
    if (!prepareHttps() || endpoint.host.empty() || request.path.empty() || request.path[0] != '/')
        return {};
    EasyHandle handle(curl_easy_init());
    if (!handle)
        return {};
    CURL* h = handle.get();

    const std::string url =
        "https://" + endpoint.host + ":" + std::to_string(endpoint.port) + request.path;
    Transfer transfer;
    transfer.maxBodyBytes = request.maxBodyBytes;

    const bool configured =
        set(h, CURLOPT_URL, url.c_str()) && set(h, CURLOPT_HTTPGET, 1L) &&
        set(h, CURLOPT_NOSIGNAL, 1L) && set(h, CURLOPT_PROTOCOLS_STR, "https") &&
        set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") && set(h, CURLOPT_FOLLOWLOCATION, 1L) &&
        set(h, CURLOPT_MAXREDIRS, request.maxRedirects) && set(h, CURLOPT_SSL_VERIFYPEER, 1L) &&
        set(h, CURLOPT_SSL_VERIFYHOST, 2L) &&
        set(h, CURLOPT_CONNECTTIMEOUT_MS, endpoint.connectTimeoutMs) &&
        set(h, CURLOPT_LOW_SPEED_LIMIT, 1L) &&
        set(h, CURLOPT_LOW_SPEED_TIME, endpoint.stallTimeoutS) &&
        set(h, CURLOPT_TIMEOUT, endpoint.totalTimeoutS) && set(h, CURLOPT_NOPROGRESS, 0L) &&
        set(h, CURLOPT_XFERINFOFUNCTION, &watchDownload) &&
        set(h, CURLOPT_XFERINFODATA, &transfer) &&
        set(h, CURLOPT_USERAGENT, request.userAgent.c_str()) &&
        set(h, CURLOPT_WRITEFUNCTION, &receiveBody) && set(h, CURLOPT_WRITEDATA, &transfer) &&
        set(h, CURLOPT_HEADERFUNCTION, &receiveHeader) && set(h, CURLOPT_HEADERDATA, &transfer);
    if (!configured)
        return {};
    if (!endpoint.caFile.empty() && (!set(h, CURLOPT_CAINFO, endpoint.caFile.c_str()) ||
                                     !set(h, CURLOPT_CAPATH, static_cast<char*>(nullptr))))
        return {};

    if (curl_easy_perform(h) != CURLE_OK)
        return {};
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0 ||
        status > 999)
        return {};
    HttpsResponse response;
    response.status = static_cast<std::int32_t>(status);
    response.body = std::move(transfer.body);
    return response;
}

} // namespace PalvoroNQ::platform
