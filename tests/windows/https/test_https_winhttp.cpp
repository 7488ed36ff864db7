// The WinHTTP request against a TLS server on localhost (run.sh starts it), with the test's own
// certificate trusted in the Wine prefix's store: the answers, redirects, the body cap on every hop,
// HTTPS only, the stall time-out and the user agent.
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

class TestServer : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        const char* root = std::getenv("PALVORO_TEST_ROOT");
        ASSERT_NE(root, nullptr) << "run through run.sh";
        std::ifstream file(root, std::ios::binary);
        const std::vector<unsigned char> der((std::istreambuf_iterator<char>(file)),
                                             std::istreambuf_iterator<char>());
        ASSERT_FALSE(der.empty());
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            << GetLastError();
        CertCloseStore(store, 0);
    }
};

const auto* const server = ::testing::AddGlobalTestEnvironment(new TestServer);

HttpsResponse get(const std::string& path, long stallTimeoutS = 5)
{
    HttpsEndpoint endpoint;
    endpoint.host = "localhost";
    endpoint.port = std::atoi(std::getenv("PALVORO_TEST_PORT"));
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

TEST(WinHttp, AStalledBodyEndsTheRequest)
{
    const auto start = std::chrono::steady_clock::now();
    const HttpsResponse answer = get("/stall", 1);
    EXPECT_EQ(answer.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

} // namespace
