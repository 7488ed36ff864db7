// The WinHTTP request against a TLS server on localhost (run.sh starts it), with the test's own
// certificate trusted in the Wine prefix's store: the answers, redirects, the body cap on every
// hop, HTTPS only, the stall time-outs, the user agent and the proxy of the environment.
#include "platform/Https.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <wincrypt.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using namespace PalvoroNQ::platform;

// Runs once before the first test: it reads the DER certificate from the file named by
// PALVORO_TEST_ROOT and adds it to the current user's root store, without which the TLS handshakes
// with the test server would not be accepted.
class TestServer : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        const char* root = std::getenv("PALVORO_TEST_ROOT");
        ASSERT_NE(root, nullptr) << "run through run.sh";
        std::ifstream file(root, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::vector<unsigned char> der((std::istreambuf_iterator<char>(file)),
                                             std::istreambuf_iterator<char>());
        ASSERT_FALSE(der.empty());
        HCERTSTORE store =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        ASSERT_NE(store, nullptr);
        // Replacing an existing entry lets the tests run again in the same prefix. This is an
        // EXPECT, so the store is still closed after a failure.
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            << GetLastError();
        CertCloseStore(store, 0);
    }
};

// The initialiser registers the environment before main runs, and so before RUN_ALL_TESTS.
// GoogleTest owns the object and deletes it; the pointer is there only to make the call happen.
const auto* const server = ::testing::AddGlobalTestEnvironment(new TestServer);

int portOf(const char* variable)
{
    const char* value = std::getenv(variable);
    return value == nullptr ? 0 : std::atoi(value);
}

// Sends one GET to localhost. A port of 0 stands for the main test server, whose port is read from
// the environment on each call; the stall limit is in seconds, while the connect limit is in
// milliseconds.
HttpsResponse get(const std::string& path, long stallTimeoutS = 5, int port = 0)
{
    HttpsEndpoint endpoint;
    endpoint.host = "localhost";
    endpoint.port = port != 0 ? port : portOf("PALVORO_TEST_PORT");
    endpoint.connectTimeoutMs = 1000;
    endpoint.stallTimeoutS = stallTimeoutS;
    HttpsGetRequest request;
    request.path = path;
    request.userAgent = "PalvoroWJ/1.0 (test)";
    request.maxRedirects = 5;
    return httpsGet(endpoint, request);
}

TEST(WinHttp, AnswersWithTheFinalStatusAndBody)
{
    struct Row
    {
        const char* path;
        std::int32_t status;
        std::string body;
    };
    // A 404 is still an answer and keeps its status and body; status 0 is kept for requests that
    // gave no acceptable final answer.
    const Row rows[] = {
        {"/ok", 200, R"({"version":"1.2.3"})"},
        {"/agent", 200, "PalvoroWJ/1.0 (test)"},
        {"/missing", 404, "not here"},
        {"/redirect", 200, R"({"version":"1.2.3"})"},
        {"/redirect-absolute", 200, R"({"version":"1.2.3"})"},
        // Every failure is status 0 with no body.
        {"/big", 0, ""},
        {"/redirect-big", 0, ""},
        {"/redirect-http", 0, ""},
        {"/loop", 0, ""},
    };
    for (const Row& row : rows)
    {
        const HttpsResponse answer = get(row.path);
        EXPECT_EQ(answer.status, row.status) << row.path;
        EXPECT_EQ(answer.body, row.body) << row.path;
    }
}

// Each server holds the request for 8 s: only the one-second stall limit ends it sooner.
TEST(WinHttp, ServersThatStallEndTheRequestWithinTheTimeOut)
{
    struct Row
    {
        const char* name;
        const char* path;
        int port;
    };
    // The first row has a port of its own; the 0 in the others selects the main server.
    const Row rows[] = {
        {"TLS never begun", "/ok", portOf("PALVORO_TEST_SILENT_PORT")},
        {"the request read and never answered", "/never", 0},
        {"a body that stops", "/stall", 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto start = std::chrono::steady_clock::now();
        const HttpsResponse answer = get(row.path, 1, row.port);
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.body, "");
        // Six seconds lies between the one-second limit and the server's eight-second hold: it
        // leaves slack for a slow machine, yet a request that ended only because the server let go
        // would fail.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    }
}

// The proxy's log: the first line of every request it was sent, emptied for the next row.
std::vector<std::string> takeProxyLog()
{
    const char* path = std::getenv("PALVORO_TEST_PROXY_LOG");
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    // The reader is closed first so that the file is not still open here when it is truncated.
    file.close();
    // The temporary stream empties the file as it opens and closes it at the end of the statement.
    std::ofstream(path, std::ios::trunc);
    return lines;
}

void setVariable(const wchar_t* name, const std::string& value)
{
    // An empty value removes the variable instead of setting it to nothing. Characters are widened
    // one by one, which is right for the ASCII values used here. The temporary wide string lives
    // until the call returns.
    SetEnvironmentVariableW(name, value.empty() ? nullptr
                                                : std::wstring(value.begin(), value.end()).c_str());
}

// https_proxy and no_proxy as the request reads them (names are case-blind on Windows).
TEST(WinHttp, TheEnvironmentsProxyCarriesTheRequest)
{
    const std::string proxy = "127.0.0.1:" + std::to_string(portOf("PALVORO_TEST_PROXY_PORT"));
    // The target as a CONNECT line names it, host and port; inside this test it hides the file's
    // `server` environment pointer.
    const std::string server = "localhost:" + std::to_string(portOf("PALVORO_TEST_PORT"));
    struct Row
    {
        const char* name;
        std::string httpsProxy, noProxy;
        int port;
        std::int32_t status;
        std::vector<std::string> connects;
    };
    // The status and the log together tell the route. A 200 with an empty log means a direct
    // connection, as with localhost in no_proxy. A 0 with a logged CONNECT to port 1 means the
    // proxy was asked and the tunnel failed. A 0 with an empty log, for the dead proxy, shows that
    // the request does not fall back to a direct connection, which would have answered 200.
    const Row rows[] = {
        {"through the proxy", "http://" + proxy, "", 0, 200, {"CONNECT " + server + " HTTP/1.1"}},
        {"the proxy named without its scheme",
         proxy + "/",
         "",
         0,
         200,
         {"CONNECT " + server + " HTTP/1.1"}},
        {"the server in no_proxy", "http://" + proxy, "example.org,localhost", 0, 200, {}},
        {"another server in no_proxy",
         "http://" + proxy,
         "example.org",
         0,
         200,
         {"CONNECT " + server + " HTTP/1.1"}},
        {"the proxy refuses the tunnel",
         "http://" + proxy,
         "",
         1,
         0,
         {"CONNECT localhost:1 HTTP/1.1"}},
        {"nothing listening at the proxy", "http://127.0.0.1:1", "", 0, 0, {}},
    };
    // Drops lines left from before this test, which would otherwise be counted in the first row.
    takeProxyLog();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        setVariable(L"https_proxy", row.httpsProxy);
        setVariable(L"no_proxy", row.noProxy);
        const HttpsResponse answer = get("/ok", 5, row.port);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.body, row.status == 200 ? R"({"version":"1.2.3"})" : "");
        // Reading also empties the log, so this must run exactly once per row.
        EXPECT_EQ(takeProxyLog(), row.connects);
    }
    // The variables belong to the whole process: left set, they would send the requests of later
    // tests to the dead proxy of the last row.
    setVariable(L"https_proxy", "");
    setVariable(L"no_proxy", "");
}

} // namespace
