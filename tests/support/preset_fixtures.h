// What the preset tests share: a fresh user profile per test, an in-process controller wired to
// the test host's context and recording handler with a spy in place of the processor, and small
// file helpers.
#pragma once

#include "host/TestHost.h"
#include "model/KitState.h"
#include "plugin/PalvoroNQController.h"
#include "support/Portable.h"
#include "support/ProfileOverride.h"

#include "pluginterfaces/vst/ivstmessage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace presettest
{

namespace fs = std::filesystem;

// A fresh profile folder for one test, inside the tests' own profile where there is one, the old
// value put back afterwards.
class ScratchProfile : public ProfileOverride
{
  public:
    ScratchProfile() : ProfileOverride(folderForThisTest()), root(folder) {}

    fs::path documents() const { return root / "Documents" / "PalvoroWJ"; }
    fs::path presets() const { return documents() / "presets"; }

    fs::path root;

  private:
    static fs::path folderForThisTest()
    {
        const std::optional<std::string> previous = ProfileOverride::current();
        const fs::path base =
            previous && !previous->empty() ? fs::path(*previous) : fs::temp_directory_path();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string leaf = "presets-" + std::to_string(portable::processId());
        if (test != nullptr)
            leaf += std::string("-") + test->test_suite_name() + "-" + test->name();
        for (char& c : leaf)
            if (c == '/')
                c = '_';
        return base / "scratch" / leaf;
    }
};

// With '\n' line ends: preset files, the marker and the user folder's small files are text files
// in the system's form.
inline std::string fileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return portable::fromSystemLineEnds(std::string(std::istreambuf_iterator<char>(in), {}));
}

inline void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size())
    {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Every file below `root` with its bytes, so that a test can tell the tree did not change.
inline std::map<std::string, std::string> treeOf(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        tree[it->path().lexically_relative(root).generic_string()] =
            it->is_regular_file() ? fileText(it->path()) : std::string("<dir>");
    return tree;
}

// Records the controller's messages with how many handler calls had happened before each.
class MessageSpy : public Steinberg::Vst::IConnectionPoint
{
  public:
    struct Seen
    {
        std::string id;
        std::string json;
        std::size_t handlerCallsBefore = 0;
    };

    explicit MessageSpy(nqhost::ComponentHandler* handler) : handler(handler) { FUNKNOWN_CTOR }
    virtual ~MessageSpy(){FUNKNOWN_DTOR}

    Steinberg::tresult PLUGIN_API connect(IConnectionPoint*) override
    {
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API disconnect(IConnectionPoint*) override
    {
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) override
    {
        Seen seen;
        seen.id = message->getMessageID() ? message->getMessageID() : "";
        const void* data = nullptr;
        Steinberg::uint32 size = 0;
        if (auto* attributes = message->getAttributes();
            attributes != nullptr &&
            attributes->getBinary("json", data, size) == Steinberg::kResultOk)
            seen.json.assign(static_cast<const char*>(data), size);
        seen.handlerCallsBefore = handler->calls().size();
        messages.push_back(std::move(seen));
        return Steinberg::kResultOk;
    }

    int count(const std::string& id) const
    {
        int n = 0;
        for (const Seen& seen : messages)
            n += seen.id == id ? 1 : 0;
        return n;
    }

    std::vector<Seen> messages;

    DECLARE_FUNKNOWN_METHODS

  private:
    Steinberg::IPtr<nqhost::ComponentHandler> handler;
};

inline Steinberg::tresult PLUGIN_API MessageSpy::queryInterface(const Steinberg::TUID _iid,
                                                                void** obj)
{
    QUERY_INTERFACE(_iid, obj, Steinberg::FUnknown::iid, IConnectionPoint)
    QUERY_INTERFACE(_iid, obj, IConnectionPoint::iid, IConnectionPoint)
    *obj = nullptr;
    return Steinberg::kNoInterface;
}
inline Steinberg::uint32 PLUGIN_API MessageSpy::addRef()
{
    return Steinberg::FUnknownPrivate::atomicAdd(__funknownRefCount, 1);
}
inline Steinberg::uint32 PLUGIN_API MessageSpy::release()
{
    if (Steinberg::FUnknownPrivate::atomicAdd(__funknownRefCount, -1) == 0)
    {
        delete this;
        return 0;
    }
    return __funknownRefCount;
}

// A controller initialised with the test host's context, the recording handler set and its
// messages going to the spy.
class Wiring
{
  public:
    Wiring()
    {
        host = Steinberg::owned(new nqhost::HostContext(nullptr));
        handler = Steinberg::owned(new nqhost::ComponentHandler());
        handler->forwardEdits = false;
        controller = Steinberg::owned(new PalvoroNQ::PalvoroNQController());
        EXPECT_EQ(controller->initialize(host.get()), Steinberg::kResultOk);
        controller->setComponentHandler(handler.get());
        spy = Steinberg::owned(new MessageSpy(handler.get()));
        EXPECT_EQ(controller->connect(spy.get()), Steinberg::kResultOk);
    }
    ~Wiring()
    {
        controller->disconnect(spy.get());
        controller->setComponentHandler(nullptr);
        controller->terminate();
    }
    Wiring(const Wiring&) = delete;
    Wiring& operator=(const Wiring&) = delete;

    void clearRecords()
    {
        handler->clear();
        spy->messages.clear();
    }

    Steinberg::IPtr<nqhost::HostContext> host;
    Steinberg::IPtr<nqhost::ComponentHandler> handler;
    Steinberg::IPtr<PalvoroNQ::PalvoroNQController> controller;
    Steinberg::IPtr<MessageSpy> spy;
};

// A kit folder with one WAV-named file per layer (the preset code never decodes them).
inline fs::path writeFixtureKit(const fs::path& folder, const std::vector<std::string>& layerNames)
{
    std::string layers;
    for (std::size_t i = 0; i < layerNames.size(); ++i)
    {
        const std::string file = "layer" + std::to_string(i) + "/hit.wav";
        writeText(folder / file, "RIFF fixture " + layerNames[i]);
        if (i > 0)
            layers += ",";
        layers += "{\"name\":\"" + layerNames[i] + "\",\"zones\":[{\"velLow\":1,\"velHigh\":127," +
                  "\"samples\":[{\"file\":\"" + file + "\",\"sha256\":\"\",\"size\":0," +
                  "\"gainDb\":-3.0}]}]}";
    }
    writeText(folder / "kit.json",
              "{\"format\":\"palvoronq.kit\",\"version\":1,\"name\":\"Fixture\"," +
                  std::string("\"layers\":[") + layers + "]}\n");
    return folder / "kit.json";
}

} // namespace presettest
