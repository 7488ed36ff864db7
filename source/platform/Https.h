#pragma once

// A synchronous HTTPS GET (libcurl on Linux, WinHTTP on Windows), for the one request the
// plug-in makes from inside a host's process: the peer's certificate and name are verified, only HTTPS is spoken (on every
// redirect too), the body is capped while it arrives, no signals are used, and the proxy comes
// from the environment (https_proxy, no_proxy), on Windows else the system's WinHTTP proxy. The whole request, every
// redirect included, is bounded in time, and every response's body is capped as it arrives,
// also a redirect's, which libcurl reads and drops without handing it over.

#include <cstddef>
#include <cstdint>
#include <string>

namespace PalvoroNQ::platform
{

struct HttpsEndpoint
{
    std::string host; // a name or an IPv4 address
    int port = 443;
    // PEM file of the only certificates trusted; empty: the system's trust store. WinHTTP
    // trusts the system's store alone: there a request that names a file fails.
    std::string caFile;
    // Name resolution, the TCP connection, a proxy's CONNECT and the TLS handshake together.
    long connectTimeoutMs = 5000;
    // A transfer that receives nothing for this long fails.
    long stallTimeoutS = 5;
    // The whole request, from the first connection to the end of the last body, redirects
    // included: a server that keeps data flowing cannot hold the caller longer.
    long totalTimeoutS = 30;
};

struct HttpsGetRequest
{
    std::string path; // from the first "/", sent as it stands
    std::string userAgent;
    // One byte more fails the request; redirects' bodies are held to the same cap.
    std::size_t maxBodyBytes = 65536;
    long maxRedirects = 10;
};

struct HttpsResponse
{
    std::int32_t status = 0; // the final response's status; 0 for every failure
    std::string body;        // the final response's body; empty on failure
};

// libcurl's process-wide set-up (nothing on Windows), done once and never undone: a worker thread may still be
// inside a request while the process exits. Call it before the first thread that requests.
bool prepareHttps();

HttpsResponse httpsGet(const HttpsEndpoint& endpoint, const HttpsGetRequest& request);

} // namespace PalvoroNQ::platform
