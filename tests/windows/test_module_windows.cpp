// The Windows bundle as a host loads it, under Wine: LoadLibraryW, the module's exports and its
// factory's controller. The controller's timer runs on the thread's messages, and the update
// check's worker keeps the module mapped when the host frees it mid-check, then ends.
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace Steinberg;
using Clock = std::chrono::steady_clock;

// The bundle's DLL, as Wine sees the build tree (drive Z: is the Unix root).
std::wstring modulePath()
{
    return fs::path("Z:" PALVORO_WINDOWS_MODULE).make_preferred().native();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!condition())
    {
        if (Clock::now() > end)
            return false;
        // The thread's messages: what a host's user-interface thread dispatches.
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A user folder of its own for the module (USERPROFILE), removed at the end.
class Profile
{
  public:
    Profile()
    {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        root = fs::path(temp) / ("palvoro-module-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(root);
        fs::create_directories(root / "Documents" / "PalvoroWJ");
        SetEnvironmentVariableW(L"USERPROFILE", root.c_str());
    }
    ~Profile()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path folder() const { return root / "Documents" / "PalvoroWJ"; }

  private:
    fs::path root;
};

// The module loaded, initialised and its controller created and initialised, as a host does.
class LoadedController
{
  public:
    LoadedController()
    {
        module = LoadLibraryW(modulePath().c_str());
        if (module == nullptr)
            return;
        using InitDll = bool (*)();
        using GetFactory = IPluginFactory* (*)();
        auto init =
            reinterpret_cast<InitDll>(reinterpret_cast<void*>(GetProcAddress(module, "InitDll")));
        auto getFactory = reinterpret_cast<GetFactory>(
            reinterpret_cast<void*>(GetProcAddress(module, "GetPluginFactory")));
        if (init == nullptr || getFactory == nullptr || !init() ||
            (factory = getFactory()) == nullptr)
            return;
        for (int32 i = 0; i < factory->countClasses(); ++i)
        {
            PClassInfo info;
            if (factory->getClassInfo(i, &info) != kResultOk ||
                std::strcmp(info.category, kVstComponentControllerClass) != 0)
                continue;
            void* object = nullptr;
            if (factory->createInstance(info.cid, Vst::IEditController::iid, &object) ==
                    kResultOk &&
                object != nullptr)
                controller = static_cast<Vst::IEditController*>(object);
        }
        if (controller != nullptr && controller->initialize(nullptr) != kResultOk)
        {
            controller->release();
            controller = nullptr;
        }
    }
    // Everything a host gives back before it frees the module.
    ~LoadedController() { unload(); }
    void unload()
    {
        if (controller != nullptr)
        {
            controller->terminate();
            controller->release();
            controller = nullptr;
        }
        if (factory != nullptr)
        {
            factory->release();
            factory = nullptr;
        }
        if (module != nullptr)
        {
            using ExitDll = bool (*)();
            if (auto exit = reinterpret_cast<ExitDll>(
                    reinterpret_cast<void*>(GetProcAddress(module, "ExitDll"))))
                exit();
            FreeLibrary(module);
            module = nullptr;
        }
    }

    HMODULE module = nullptr;
    IPluginFactory* factory = nullptr;
    Vst::IEditController* controller = nullptr;
};

// Counts the latency restarts the controller asks for, and when.
class Handler : public Vst::IComponentHandler
{
  public:
    tresult PLUGIN_API beginEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        if ((flags & Vst::kLatencyChanged) != 0)
            latencyRestarts.push_back(Clock::now());
        return kResultOk;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
            FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler::iid))
        {
            *object = this;
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    // Owned by the test, which outlives every reference the controller takes.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    std::vector<Clock::time_point> latencyRestarts;
};

TEST(WindowsModule, TheControllersTimerDefersTheLatencyRestart)
{
    Profile profile;
    // No update check in this process: the module may unload at once.
    std::ofstream(profile.folder() / "update-settings.txt") << "check=0\n";
    Handler handler;
    {
        LoadedController loaded;
        ASSERT_NE(loaded.controller, nullptr);
        ASSERT_EQ(loaded.controller->setComponentHandler(&handler), kResultOk);
        constexpr Vst::ParamID kLookahead = 111;
        const double value = loaded.controller->getParamNormalized(kLookahead) > 0.5 ? 0.1 : 0.9;
        const auto changed = Clock::now();
        ASSERT_EQ(loaded.controller->setParamNormalized(kLookahead, value), kResultOk);
        // Announced by the timer once the value has rested, not at once.
        EXPECT_TRUE(handler.latencyRestarts.empty());
        ASSERT_TRUE(
            waitFor([&] { return !handler.latencyRestarts.empty(); }, std::chrono::seconds(5)));
        EXPECT_GE(handler.latencyRestarts[0] - changed, std::chrono::milliseconds(150));
        waitFor([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(handler.latencyRestarts.size(), 1u);
        loaded.controller->setComponentHandler(nullptr);
    }
    EXPECT_EQ(GetModuleHandleW(modulePath().c_str()), nullptr);
}

// The threads of this process named `name` (SetThreadDescription).
int threadsNamed(const wchar_t* name)
{
    using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<Get>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get == nullptr)
        return -1;
    int count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    {
        if (entry.th32OwnerProcessID != GetCurrentProcessId())
            continue;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr)
            continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(get(thread, &description)) && description != nullptr)
        {
            count += std::wcscmp(description, name) == 0;
            LocalFree(description);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return count;
}

// A proxy on 127.0.0.1 that takes one CONNECT and holds it until told to refuse it.
class StallingProxy
{
  public:
    StallingProxy()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 4);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        server = std::thread([this] { serve(); });
    }
    ~StallingProxy()
    {
        refuse();
        closesocket(listener);
        server.join();
        WSACleanup();
    }

    std::string request() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    void refuse() { refusing = true; }

    int port = 0;

  private:
    void serve()
    {
        const SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET)
            return;
        char buffer[1024];
        while (request().find("\r\n\r\n") == std::string::npos)
        {
            const int n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> lock(mutex);
            received.append(buffer, static_cast<std::size_t>(n));
        }
        while (!refusing)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const char answer[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n";
        send(client, answer, sizeof answer - 1, 0);
        shutdown(client, SD_SEND);
        closesocket(client);
    }

    SOCKET listener = INVALID_SOCKET;
    std::thread server;
    mutable std::mutex mutex;
    std::string received;
    std::atomic<bool> refusing{false};
};

TEST(WindowsModule, TheUpdateWorkerKeepsTheModuleMappedWhenTheHostFreesItMidCheck)
{
    Profile profile;
    StallingProxy proxy;
    // Names of the environment are case-blind on Windows: https_proxy is HTTPS_PROXY.
    SetEnvironmentVariableW(L"no_proxy", nullptr);
    SetEnvironmentVariableW(L"https_proxy",
                            (L"http://127.0.0.1:" + std::to_wstring(proxy.port)).c_str());
    const std::wstring path = modulePath();

    {
        LoadedController loaded;
        ASSERT_NE(loaded.controller, nullptr);
        ASSERT_TRUE(waitFor([&] { return proxy.request().find("\r\n\r\n") != std::string::npos; },
                            std::chrono::seconds(20)));
        EXPECT_EQ(threadsNamed(L"nq-update-check"), 1);
    } // the controller released and the module freed, while the proxy holds the request
    const std::string request = proxy.request();
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "CONNECT " PALVORO_UPDATE_HOST ":443 HTTP/1.1");
    EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr) << "unloaded under its worker";
    EXPECT_EQ(threadsNamed(L"nq-update-check"), 1);

    // The request fails, the worker ends and gives the module back: it is unmapped now, and
    // this process goes on.
    proxy.refuse();
    EXPECT_TRUE(waitFor([&] { return GetModuleHandleW(path.c_str()) == nullptr; },
                        std::chrono::seconds(20)));
    EXPECT_EQ(threadsNamed(L"nq-update-check"), 0);
    EXPECT_FALSE(fs::exists(profile.folder() / "update-cache.txt"));
}

} // namespace
