// The update check of the loaded bundle, as a host meets it: the request goes through the proxy
// of the environment, one per process; the module stays mapped while the worker is inside the
// request although the host unloads it; the worker ends when the request does; and a host that
// quits mid-check quits normally.
#include "support/PlainServer.h"
#include "support/UpdateFixtures.h"

#include "host/TestHost.h"
#include "update/UpdateAnswer.h"
#include "update/UpdateCheck.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

using updatetest::PlainServer;
using updatetest::TempFolder;

namespace
{

// The update check's workers alive in this process, found by their thread name.
int updateWorkers()
{
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == PalvoroNQ::kUpdateThreadName)
            ++count;
    }
    return count;
}

template <typename Condition> bool waitFor(Condition condition)
{
    for (int i = 0; i < 1000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

// A proxy that takes every CONNECT and holds it until told to refuse.
struct StallingProxy
{
    std::atomic<bool> refusing{false};
    PlainServer server{[this](const std::string&) -> std::optional<std::string>
                       {
                           if (!refusing.load())
                               return std::nullopt;
                           return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                                              "Connection: close\r\n\r\n");
                       }};

    std::string address() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    void refuse()
    {
        refusing = true;
        server.wake();
    }
};

void useProxy(const std::string& address)
{
    for (const char* name : {"https_proxy", "HTTPS_PROXY"})
        setenv(name, address.c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
}

// One process: everything here relies on the module's check not having run in it before.
TEST(UpdateHost, ModuleStaysMappedWhileTheCheckRunsAndOneCheckPerProcess)
{
    TempFolder profile;
    setenv("USERPROFILE", profile.path().c_str(), 1);
    StallingProxy proxy;
    useProxy(proxy.address());
    ASSERT_EQ(updateWorkers(), 0);

    {
        nqhost::Module module;
        ASSERT_TRUE(module.ok()) << module.error();
        nqhost::Plugin first(module), second(module);
        ASSERT_TRUE(first.ok()) << first.error();
        ASSERT_TRUE(second.ok()) << second.error();
        ASSERT_TRUE(waitFor([&] { return !proxy.server.requests().empty(); }));
    } // both instances released, the module unloaded, while the proxy holds the request
    ASSERT_EQ(proxy.server.requests().size(), 1u);
    const std::string connect = proxy.server.requests()[0];
    EXPECT_EQ(connect.substr(0, connect.find("\r\n")),
              "CONNECT " + PalvoroNQ::updateServiceEndpoint().host + ":443 HTTP/1.1");
    EXPECT_NE(connect.find("User-Agent: PalvoroNQ-UpdateCheck/1.0"), std::string::npos);

    const std::string path = nqhost::bundleModulePath(PALVORO_BUNDLE_PATH);
    void* stillMapped = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(stillMapped, nullptr) << "the module was unloaded under its worker";
    if (stillMapped)
        dlclose(stillMapped);
    EXPECT_EQ(updateWorkers(), 1); // waiting for the proxy

    proxy.refuse();
    EXPECT_TRUE(waitFor([&] { return updateWorkers() == 0; }));
    EXPECT_TRUE(waitFor([&] { return proxy.server.openConnections() == 0; }));
    EXPECT_FALSE(std::filesystem::exists(profile.path() / "Documents/PalvoroWJ/update-cache.txt"));

    // Loaded again in the same process: no second check.
    proxy.refusing = false;
    {
        nqhost::Module module;
        ASSERT_TRUE(module.ok()) << module.error();
        nqhost::Plugin again(module);
        ASSERT_TRUE(again.ok()) << again.error();
    }
    EXPECT_EQ(updateWorkers(), 0); // a worker would still be held by the proxy
    EXPECT_EQ(proxy.server.requests().size(), 1u);
}

// The render tool loads the bundle, renders and exits while its check is still held by the
// proxy.
TEST(UpdateHost, RenderToolExitsNormallyMidCheck)
{
    TempFolder folder;
    StallingProxy proxy;
    const std::string out = folder.file("out.wav");
    const std::string profileVar = "USERPROFILE=" + folder.path().string();
    const std::string proxyVar = "https_proxy=" + proxy.address();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        if (entry.rfind("USERPROFILE=", 0) != 0 && entry.rfind("https_proxy=", 0) != 0 &&
            entry.rfind("HTTPS_PROXY=", 0) != 0 && entry.rfind("no_proxy=", 0) != 0 &&
            entry.rfind("NO_PROXY=", 0) != 0)
            env.push_back(*e);
    }
    env.push_back(const_cast<char*>(profileVar.c_str()));
    env.push_back(const_cast<char*>(proxyVar.c_str()));
    env.push_back(nullptr);

    std::vector<std::string> args = {PALVORO_RENDER_PATH, "--demo", "2", out};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the tool ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(std::filesystem::file_size(out), 44u);
    // The check had reached the proxy, which never answered it.
    EXPECT_TRUE(waitFor([&] { return proxy.server.requests().size() == 1; }));
    EXPECT_TRUE(waitFor([&] { return proxy.server.openConnections() == 0; }));
}

} // namespace
