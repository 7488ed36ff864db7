// The version request over real TLS against a scripted server on 127.0.0.1 with certificates
// made for the test by the openssl command; the client trusts the test's authority alone. Each
// row runs the whole check: request, cache file, published answer and the page's JSON.
#include "support/PlainServer.h"
#include "support/UpdateFixtures.h"

#include "update/UpdateAnswer.h"
#include "update/UpdateCheck.h"
#include "update/UpdateResult.h"
#include "update/UpdateText.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Makes a small certificate authority once per process, starts a TLS server for each case and
// drives a complete update check against it through runCheck. A handler turns the requested target
// into a Script, which tells the server's thread what to send or hold back, so a test chooses a
// behaviour without touching sockets. The outcome is then read from the transport's response, the
// cache file and the published state, while the server's list of request heads shows what it was
// asked. A server must be running before an endpoint is made, because the system picks its port.
extern char** environ;

using namespace PalvoroNQ;
using updatetest::TempFolder;

namespace
{

// These tests reach their server directly; the proxy of the tests' environment is for the
// module's own check.
const bool proxiesCleared = []
{
    // The initialiser of this constant runs as the program starts, ahead of the tests and their
    // threads; changing the environment while another thread reads it would be a race.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    signal(SIGPIPE, SIG_IGN); // a client that goes away must not end the server
    return true;
}();

// Runs a program found through PATH and waits for it. True means that it started, ended by itself
// and returned 0. Its messages are appended to one log in the folder, so those of earlier calls
// are kept.
bool run(const std::vector<std::string>& args, const std::string& folder)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    // The array must end with a null pointer, and its entries point into args, which has to
    // outlive the call.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (folder + "/openssl.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Released on both paths, whether or not the program could be started.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    // The order matters: status holds a result just when waitpid returned this child.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test authority, a server certificate for IP 127.0.0.1 and one for another name, both
// issued by it, and a self-signed one for 127.0.0.1 that nobody trusts.
struct Certificates
{
    // The paths below name files in this folder, so it has to live as long as they are used.
    TempFolder folder;
    std::string ca, server, serverKey, otherName, otherNameKey, untrusted, untrustedKey;
    bool ok = false;

    // The authority comes first because issue() signs with its key. The steps are joined with &&,
    // so the first one that fails skips the rest and leaves ok false.
    Certificates()
    {
        const std::string dir = folder.path().string();
        const auto file = [&](const std::string& name) { return dir + "/" + name; };
        // -nodes writes the keys without a pass phrase, so the server can load them with nobody
        // there to type one.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        const auto req = [&](std::vector<std::string> extra)
        {
            std::vector<std::string> args = {"openssl", "req"};
            args.insert(args.end(), ec.begin(), ec.end());
            args.insert(args.end(), extra.begin(), extra.end());
            return run(args, dir);
        };
        // Writes the extensions, makes a key with a signing request, then has the authority sign
        // it. The extensions go into a file for the signing step because openssl does not by
        // default copy them from the request, and without the alternative name the client could
        // not match the address. The length of the name serves as serial number, 6 for "server"
        // and 5 for "other", so the two differ.
        const auto issue = [&](const std::string& name, const std::string& altName)
        {
            updatetest::writeFile(file(name + ".ext"), "subjectAltName=" + altName +
                                                           "\nbasicConstraints=CA:FALSE\n"
                                                           "extendedKeyUsage=serverAuth\n");
            return req({"-keyout", file(name + ".key"), "-out", file(name + ".csr"), "-subj",
                        "/CN=palvoro test server"}) &&
                   run({"openssl", "x509", "-req", "-in", file(name + ".csr"), "-CA",
                        file("ca.pem"), "-CAkey", file("ca.key"), "-set_serial",
                        std::to_string(name.size()), "-days", "2", "-out", file(name + ".pem"),
                        "-extfile", file(name + ".ext")},
                       dir);
        };
        ok = req({"-x509", "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj",
                  "/CN=palvoro test authority"}) &&
             issue("server", "IP:127.0.0.1") && issue("other", "DNS:other.example") &&
             req({"-x509", "-keyout", file("untrusted.key"), "-out", file("untrusted.pem"), "-days",
                  "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        // The paths are filled in even after a failure; ok tells whether there are files behind
        // them.
        ca = file("ca.pem");
        server = file("server.pem");
        serverKey = file("server.key");
        otherName = file("other.pem");
        otherNameKey = file("other.key");
        untrusted = file("untrusted.pem");
        untrustedKey = file("untrusted.key");
    }
};

const Certificates& certificates()
{
    // Made at the first call and shared from then on, so the openssl runs are paid for once per
    // process.
    static const Certificates made;
    return made;
}

// What the server does with one connection.
struct Script
{
    enum class Mode
    {
        Answer,        // the status line, headers and body below
        NoTls,         // accept the connection and never begin TLS
        NeverAnswer,   // read the request and never answer
        EndlessChunks, // a chunked body that does not end for 20 s
        Trickle,       // a chunked body of one byte every 20 ms, for 20 s
    };
    // A Script left as it is answers 200 with an empty body.
    Mode mode = Mode::Answer;
    // A chunked body without "Connection: close": a client that follows a redirect on the same
    // connection then reads the body to its end.
    bool keepAlive = false;
    // Status and headers are also sent by the two endless modes, which is how a redirect gets a
    // body without end. The body text belongs to Answer alone.
    int status = 200;
    std::vector<std::string> headers;
    std::string body;
};

Script answer(int status, std::string body, std::vector<std::string> headers = {})
{
    Script script;
    script.status = status;
    script.body = std::move(body);
    script.headers = std::move(headers);
    return script;
}

// Leaves the status at 200; a test that wants a redirect sets status and headers afterwards.
Script mode(Script::Mode m)
{
    Script script;
    script.mode = m;
    return script;
}

// These deleters let unique_ptr release OpenSSL objects, so an early return in the server leaks
// none.
struct SslCtxDeleter
{
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One connection at a time on 127.0.0.1, each closed after its answer. Every wait is bounded,
// and stop() ends whatever is held.
class TlsServer
{
  public:
    using Handler = std::function<Script(const std::string& target)>;

    // A step that fails ends the constructor before the thread starts, and the destructor then
    // closes just what was opened.
    TlsServer(const std::string& cert, const std::string& key, Handler handler)
        : handler(std::move(handler))
    {
        ctx.reset(SSL_CTX_new(TLS_server_method()));
        if (!ctx || SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left at 0, so the system picks a free one and getsockname reads it back.
        // Servers in test processes running side by side therefore do not collide.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // The pipe has to exist before the thread, whose first wait already polls it.
        if (pipe(stopPipe) != 0)
            return;
        // Started in the body, when all members exist, because the thread uses ones declared after
        // it, such as the mutex and the list of requests.
        thread = std::thread([this] { serve(); });
    }
    // Wake, join, then close: the thread uses these descriptors until it ends, and a number closed
    // too early could be given to another file in the meantime.
    ~TlsServer()
    {
        stop();
        if (thread.joinable())
            thread.join();
        if (listener >= 0)
            close(listener);
        for (int fd : stopPipe)
            if (fd >= 0)
                close(fd);
    }

    int port() const { return port_; }
    void stop()
    {
        // The exchange lets one byte be written however often stop() is called, by a test and
        // again by the destructor. The byte is never read, so the pipe stays readable and each
        // later wait returns false as well.
        if (stopPipe[1] >= 0 && !stopping.exchange(true))
            (void)!write(stopPipe[1], "x", 1);
    }
    // The request heads received, in order (request line and header lines).
    std::vector<std::string> requests()
    {
        // Returns a copy made under the lock, since the server's thread may be adding a request.
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

  private:
    // Waits until `fd` is readable; false when the server stops or 30 s pass.
    bool waitReadable(int fd)
    {
        // The stop pipe takes precedence when both are ready. Any event on fd counts, not just
        // data, so a hang-up also gets through and the call that follows finds the closed
        // connection.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        return poll(fds, 2, 30000) > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
    }
    // Holds the connection until the client closes it or the server stops.
    void hold(int fd)
    {
        char byte;
        // Peeking leaves the byte in place, so the next wait returns at once; the pause keeps this
        // loop from using a whole processor.
        while (waitReadable(fd) && recv(fd, &byte, 1, MSG_PEEK) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // data that is never read
    }

    // In its default mode SSL_write sends everything or reports failure, so one comparison is
    // enough. Empty data is answered before the call, because writing 0 bytes is not defined for
    // it.
    bool writeAll(SSL* ssl, const std::string& data)
    {
        return data.empty() || SSL_write(ssl, data.data(), static_cast<int>(data.size())) ==
                                   static_cast<int>(data.size());
    }

    // While one connection is handled, the next waits in the listen queue, so handlers never run
    // at the same time within one server.
    void serve()
    {
        while (!stopping.load() && waitReadable(listener))
        {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            handle(fd);
            // handle() returns from many places, so the descriptor is closed here, once; SSL_free
            // does not close one set by SSL_set_fd.
            close(fd);
        }
    }

    void handle(int fd)
    {
        // Without these limits a silent client could block an OpenSSL call for good, and the
        // destructor's join with it.
        const timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // The script for a connection that never begins TLS cannot depend on its request.
        if (handler("").mode == Script::Mode::NoTls)
            return hold(fd);

        std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        // A client that rejects the certificate breaks off the handshake, so such a connection
        // ends here and leaves no request in the list.
        if (SSL_accept(ssl.get()) != 1)
            return;
        std::string head;
        char buffer[4096];
        // The head can arrive in several pieces, so reading goes on until the blank line that ends
        // it.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384)
        {
            const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (got <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        head.resize(head.find("\r\n\r\n"));
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stored before anything is sent, so a test that has its answer is sure to find the
            // request in the list.
            received.push_back(head);
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        const auto first = line.find(' ');
        // The part between the first and the last blank: in "GET /moved HTTP/1.1" these are at 3
        // and 10, so 10 - 3 - 1 = 6 characters from position 4 give "/moved".
        const std::string target = line.substr(first + 1, line.rfind(' ') - first - 1);
        // The second call for this connection; the first came before TLS with an empty target. A
        // handler must accept that and must not count its calls.
        const Script script = handler(target);

        if (script.mode == Script::Mode::NeverAnswer)
            return hold(fd);
        std::string response = "HTTP/1.1 " + std::to_string(script.status) + " Scripted\r\n";
        for (const std::string& header : script.headers)
            response += header + "\r\n";
        // A chunked body announces no length, so the client cannot refuse it in advance and has to
        // notice the excess while reading.
        const std::string chunkedHead =
            script.keepAlive ? "Transfer-Encoding: chunked\r\n\r\n"
                             : "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        if (script.mode == Script::Mode::Trickle)
        {
            response += chunkedHead;
            if (!writeAll(ssl.get(), response))
                return;
            // 1000 rounds of 20 ms make the 20 s. No closing chunk of size 0 follows, so the body
            // is incomplete even then.
            for (int i = 0; i < 1000 && !stopping.load(); ++i)
            {
                // Fails once the client has gone, which ends the loop early.
                if (!writeAll(ssl.get(), "1\r\n \r\n"))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return;
        }
        if (script.mode == Script::Mode::EndlessChunks)
        {
            response += chunkedHead;
            if (!writeAll(ssl.get(), response))
                return;
            // Chunk sizes are hexadecimal: 1000 stands for the 4096 blanks that follow.
            const std::string chunk = "1000\r\n" + std::string(4096, ' ') + "\r\n";
            // 4 MB/s for 20 s at most: the client is expected to give up at its cap long
            // before, and a client that does not shows in the time it took.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stopping.load() && std::chrono::steady_clock::now() < end)
            {
                if (!writeAll(ssl.get(), chunk))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return;
        }
        response += "Content-Length: " + std::to_string(script.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + script.body;
        // Sends TLS's own closing message, so the client can tell a finished answer from a
        // connection that was cut.
        if (writeAll(ssl.get(), response))
            SSL_shutdown(ssl.get());
    }

    Handler handler;
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
    int listener = -1;
    int port_ = 0;
    // -1 marks an end that was never opened, which stop() and the destructor both test for.
    int stopPipe[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::mutex mutex;
    // Guarded by the mutex: the server's thread appends while tests read.
    std::vector<std::string> received;
};

// A fixed clock makes the cache text predictable to the byte, with fetched=1800000000.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kPath = "/api/version?product=palvoronq";
const std::string kDocument = R"({"version":"1.0.1","url":"https://x/y","notes":"n"})";

std::string repeat(const std::string& piece, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// A closed port: bound once, then released.
int closedPort()
{
    // Once the socket is closed nothing listens on the port the system had picked, so a connection
    // there is refused and no time-out is needed.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

platform::HttpsEndpoint endpointFor(int port)
{
    platform::HttpsEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port;
    endpoint.caFile = certificates().ca;
    // Shorter than the service's 5 s, so that the time-out rows stay quick.
    endpoint.connectTimeoutMs = 1000;
    endpoint.stallTimeoutS = 1;
    return endpoint;
}

// What one check left behind, seen from each side: the transport's response, the text of the cache
// file, the version kept in the state and the JSON for the page.
struct CheckOutcome
{
    HttpResponse response;
    std::string cacheFile;
    VersionInfo latest;
    nlohmann::json page;
};

// One whole check on a state of its own, with the real transport against `endpoint`.
CheckOutcome runCheck(const platform::HttpsEndpoint& endpoint, const TempFolder& folder)
{
    CheckOutcome outcome;
    UpdateCheckState state;
    // Captures nothing, so the state can call it at any time.
    state.clock = [] { return kNow; };
    std::mutex responseMutex;
    // May run on the check's own thread, so the copy kept for the test is stored under a lock. The
    // request itself is made outside the lock, since it can take seconds.
    state.transport = [&](const std::string& path)
    {
        HttpResponse response = httpGetFrom(endpoint, path);
        std::lock_guard<std::mutex> lock(responseMutex);
        outcome.response = response;
        return response;
    };
    initUpdateCheck(state, {"palvoronq", "1.0.0.0", folder.file("update-settings.txt"),
                            folder.file("update-cache.txt")});
    // Waits up to 20 s for the result to be published. The state and the file are read after that,
    // since before it the check may still be at work on them.
    for (int i = 0; i < 20000 && !currentUpdateResult(state).checked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(currentUpdateResult(state).checked);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        outcome.latest = state.latest;
    }
    outcome.page = updateResultToJson(currentUpdateResult(state));
    outcome.cacheFile = updatetest::readFile(folder.file("update-cache.txt"));
    // Held while the outcome is handed back, because the transport writes its response under the
    // same lock.
    std::lock_guard<std::mutex> lock(responseMutex);
    return outcome;
}

// A failed assertion in SetUp keeps the test body from running, so missing certificates are
// reported as such and not as failed requests.
class UpdateHttps : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(certificates().ok) << "openssl could not make the certificates";
    }
};

TEST_F(UpdateHttps, AnswersAreCachedAndReadAsTheyCame)
{
    const std::string twoByteNotes = repeat("\xC3\xA9", 300);
    struct Row
    {
        const char* name;
        int status;
        std::string body;
        bool cached;
        VersionInfo latest;
    };
    // Being cached and being understood are separate: any 200 is stored, even one that is not
    // JSON, and so is the 404. The 500 carries a perfectly good document to show that its status
    // alone keeps it out of the cache and out of the result.
    const std::vector<Row> rows = {
        {"a newer version", 200, kDocument, true, {true, "1.0.1", "https://x/y", "n"}},
        {"the same version", 200, R"({"version":"1.0"})", true, {true, "1.0", "", ""}},
        {"an older version", 200, R"({"version":"0.9.9"})", true, {true, "0.9.9", "", ""}},
        {"not JSON", 200, "<html>\r\nbusy\r\n</html>", true, {}},
        {"an array", 200, "[1,2]", true, {}},
        {"an invalid version", 200, R"({"version":"1.2a"})", true, {}},
        {"an unsafe url",
         200,
         R"({"version":"1.0.1","url":"javascript:x"})",
         true,
         {true, "1.0.1", "", ""}},
        {"long notes",
         200,
         R"({"version":"1.0.1","notes":")" + twoByteNotes + "\"}",
         true,
         {true, "1.0.1", "", repeat("\xC3\xA9", 250)}},
        {"404", 404, "no such product", true, {}},
        {"500", 500, kDocument, false, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        // A new server for each row, so its list must hold exactly one request at the end.
        TlsServer server(certificates().server, certificates().serverKey,
                         [&](const std::string&) { return answer(row.status, row.body); });
        const CheckOutcome outcome = runCheck(endpointFor(server.port()), folder);
        EXPECT_EQ(outcome.response.status, row.status);
        EXPECT_EQ(outcome.response.ok, row.status == 200);
        // A 404 is remembered by its status alone; its text is not stored.
        std::string cachedBody = row.status == 404 ? "" : row.body;
        for (char& c : cachedBody)
            if (c == '\r' || c == '\n')
                c = ' ';
        EXPECT_EQ(outcome.cacheFile,
                  row.cached ? formatUpdateCache({kNow, row.status, cachedBody}) : "");
        EXPECT_EQ(outcome.latest, row.latest);
        const bool available = row.latest.ok && isVersionNewer(row.latest.version, "1.0.0.0");
        EXPECT_EQ(outcome.page["updateAvailable"], available);
        EXPECT_EQ(outcome.page["show"], available);
        EXPECT_EQ(outcome.page["latestVersion"], available ? row.latest.version : "");
        EXPECT_EQ(outcome.page["downloadUrl"], available ? row.latest.url : "");
        EXPECT_EQ(outcome.page["notes"], available ? row.latest.notes : "");
        EXPECT_TRUE(outcome.page["checked"]);

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET " + kPath + " HTTP/1.1");
        EXPECT_NE(requests[0].find("\r\nUser-Agent: PalvoroNQ-UpdateCheck/1.0"), std::string::npos);
    }
}

// The largest body passes, is cached, and a later process answers from that cache.
TEST_F(UpdateHttps, LargestBodyIsCachedAndReadBack)
{
    // White space after a JSON document is allowed, so the blanks bring it to exactly 65,536 bytes
    // and leave it valid.
    const std::string padded = kDocument + std::string(65536 - kDocument.size(), ' ');
    ASSERT_EQ(padded.size(), 65536u);
    TempFolder folder;
    TlsServer server(certificates().server, certificates().serverKey,
                     [&](const std::string&) { return answer(200, padded); });
    const CheckOutcome outcome = runCheck(endpointFor(server.port()), folder);
    EXPECT_EQ(outcome.response.status, 200);
    EXPECT_EQ(outcome.response.body, padded);
    EXPECT_EQ(outcome.cacheFile, formatUpdateCache({kNow, 200, padded}));
    // The header lines push the file past 65,536 bytes, so reading it back with that figure as the
    // limit would lose it.
    EXPECT_GT(outcome.cacheFile.size(), 65536u);

    // A fresh state on the same two files plays the later process, 60 s after the first.
    UpdateCheckState later;
    later.clock = [] { return kNow + 60; };
    int requests = 0;
    // Counts calls in place of making a request; the count has to stay at 0.
    later.transport = [&](const std::string&)
    {
        ++requests;
        return HttpResponse{};
    };
    initUpdateCheck(later, {"palvoronq", "1.0.0.0", folder.file("update-settings.txt"),
                            folder.file("update-cache.txt")});
    // Read without waiting, so the answer must already be there when initUpdateCheck returns.
    const UpdateResult result = currentUpdateResult(later);
    EXPECT_TRUE(result.checked);
    EXPECT_TRUE(result.show);
    EXPECT_EQ(result.latest.version, "1.0.1");
    EXPECT_EQ(requests, 0);
}

// Requests that fail end as status 0 and leave no cache.
TEST_F(UpdateHttps, FailuresAreStatusZero)
{
    struct Row
    {
        const char* name;
        std::function<Script(const std::string&)> handler;
        std::string cert, key;
        long stallTimeoutS;
    };
    const std::string& cert = certificates().server;
    const std::string& key = certificates().serverKey;
    // Would offer version 9.0 to a client that followed the redirect to it. It stands before the
    // rows because one handler refers to it, and it serves the whole table.
    updatetest::PlainServer plain(
        [](const std::string&) -> std::optional<std::string>
        {
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
                               "{\"version\":\"9.0\"}");
        });
    // The first row is one byte over the largest body. The last two differ in what is wrong: a
    // certificate for the right address from an unknown issuer, and one from the known issuer for
    // a different name.
    const std::vector<Row> rows = {
        {"65,537 bytes", [](const std::string&) { return answer(200, std::string(65537, ' ')); },
         cert, key, 1},
        // Data keeps flowing, so no time-out can end it: only the cap does.
        {"a chunked body that never ends",
         [](const std::string&) { return mode(Script::Mode::EndlessChunks); }, cert, key, 60},
        // Plain HTTP would answer there, so only the refusal to leave HTTPS fails the request.
        {"a redirect to http",
         [&](const std::string&) {
             return answer(302, "",
                           {"Location: http://127.0.0.1:" + std::to_string(plain.port()) + "/x"});
         },
         cert, key, 1},
        {"a redirect loop",
         [](const std::string&) { return answer(302, "", {"Location: /api/version?again"}); }, cert,
         key, 1},
        {"TLS never begun", [](const std::string&) { return mode(Script::Mode::NoTls); }, cert, key,
         1},
        {"request read and never answered",
         [](const std::string&) { return mode(Script::Mode::NeverAnswer); }, cert, key, 1},
        {"an untrusted certificate", [](const std::string&) { return answer(200, kDocument); },
         certificates().untrusted, certificates().untrustedKey, 1},
        {"a trusted issuer's certificate for another name",
         [](const std::string&) { return answer(200, kDocument); }, certificates().otherName,
         certificates().otherNameKey, 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        TlsServer server(row.cert, row.key, row.handler);
        platform::HttpsEndpoint endpoint = endpointFor(server.port());
        // Replaces the one second from endpointFor; the endless body gets 60 s, so that a stall
        // limit cannot be what ends it.
        endpoint.stallTimeoutS = row.stallTimeoutS;
        const auto began = std::chrono::steady_clock::now();
        const CheckOutcome outcome = runCheck(endpoint, folder);
        // Every row ends at its cap or its one-second limits, long before the server would.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_EQ(outcome.response.status, 0);
        EXPECT_FALSE(outcome.response.ok);
        EXPECT_EQ(outcome.response.body, "");
        EXPECT_EQ(outcome.cacheFile, "");
        EXPECT_FALSE(outcome.latest.ok);
        EXPECT_EQ(outcome.page["updateAvailable"], false);
        server.stop();
    }

    // Asked after the whole table: no row may have reached the plain server, not even with a
    // request whose answer was then dropped.
    EXPECT_TRUE(plain.requests().empty());

    SCOPED_TRACE("nothing listening");
    TempFolder folder;
    const CheckOutcome outcome = runCheck(endpointFor(closedPort()), folder);
    EXPECT_EQ(outcome.response.status, 0);
    EXPECT_EQ(outcome.cacheFile, "");
}

// A redirect's body never reaches the write callback, and data that keeps flowing never trips
// the stall limit: the cap on every body and the bound on the whole request end such requests.
// Were they followed to the end, the next hop would answer.
TEST_F(UpdateHttps, RedirectBodiesAreCappedAndTheWholeRequestIsBounded)
{
    struct Row
    {
        const char* name;
        Script::Mode mode;
        long totalTimeoutS;
        double atLeastS, atMostS;
    };
    // The limit that must not act is set out of reach. In the first row the bound is 30 s, so
    // ending within 5 s is the cap's work: 16 chunks of 4096 bytes already make 65,536. In the
    // second about 50 bytes a second arrive, some 100 within the 2 s bound, far below the cap;
    // lasting at least 1.5 s shows that nothing ended it sooner.
    const Row rows[] = {
        {"a redirect whose body never ends", Script::Mode::EndlessChunks, 30, 0.0, 5.0},
        {"a redirect whose body trickles on", Script::Mode::Trickle, 2, 1.5, 5.0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TlsServer server(certificates().server, certificates().serverKey,
                         [&](const std::string& target)
                         {
                             // A valid answer waits here, so a client that got past the redirect's
                             // body would report 200 and appear twice in the list.
                             if (target == "/moved")
                                 return answer(200, kDocument);
                             Script script = mode(row.mode);
                             script.status = 302;
                             script.keepAlive = true;
                             script.headers = {"Location: /moved"};
                             return script;
                         });
        platform::HttpsEndpoint endpoint = endpointFor(server.port());
        // Too long to matter within these rows, which leaves the cap and the total time.
        endpoint.stallTimeoutS = 60;
        endpoint.totalTimeoutS = row.totalTimeoutS;
        TempFolder folder;
        const auto began = std::chrono::steady_clock::now();
        const CheckOutcome outcome = runCheck(endpoint, folder);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_EQ(outcome.response.status, 0);
        EXPECT_EQ(outcome.cacheFile, "");
        EXPECT_TRUE(outcome.page["checked"]);
        EXPECT_EQ(outcome.page["updateAvailable"], false);
        EXPECT_GE(seconds, row.atLeastS);
        EXPECT_LE(seconds, row.atMostS);
        server.stop();
        EXPECT_EQ(server.requests().size(), 1u) << "the next hop was never asked";
    }
}

TEST_F(UpdateHttps, RedirectsWithinHttpsAreFollowed)
{
    TlsServer server(certificates().server, certificates().serverKey,
                     [](const std::string& target)
                     {
                         if (target == "/moved")
                             return answer(200, R"({"version":"2.0"})");
                         // The address has no scheme or host, so it is resolved against the
                         // current one and stays on HTTPS.
                         return answer(302, "see /moved", {"Location: /moved"});
                     });
    TempFolder folder;
    const CheckOutcome outcome = runCheck(endpointFor(server.port()), folder);
    EXPECT_EQ(outcome.response.status, 200);
    EXPECT_EQ(outcome.response.body, R"({"version":"2.0"})");
    EXPECT_EQ(outcome.latest.version, "2.0");
    // The cache records the end of the chain, status and body of the second answer, and nothing of
    // the 302.
    EXPECT_EQ(outcome.cacheFile, formatUpdateCache({kNow, 200, R"({"version":"2.0"})"}));
    const auto requests = server.requests();
    // Checked with ASSERT because the next line reads the second entry.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /moved HTTP/1.1");
}

} // namespace
