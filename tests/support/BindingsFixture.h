#pragma once

// The page's functions on a controller of their own, bound in a headless browser host: the page's
// posts in, the promises' settlements out.

#include "support/KitFixtures.h"

#include "host/HostObjects.h"
#include "plugin/PalvoroNQController.h"
#include "ui/NqBindings.h"
#include "webbridge/HeadlessWebview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace bindingsfixture
{

using namespace Steinberg;
using PalvoroNQ::PalvoroNQController;
using webbridge::HeadlessWebview;
using webbridge::json;
namespace fs = std::filesystem;
using kitfixtures::TempProfile;

struct Fixture
{
    TempProfile profile;
    IPtr<nqhost::RunLoop> loop = owned(new nqhost::RunLoop());
    IPtr<nqhost::HostContext> host = owned(new nqhost::HostContext(loop));
    IPtr<PalvoroNQController> controller = owned(new PalvoroNQController());
    std::unique_ptr<webbridge::Bindings> bindings;
    std::unique_ptr<HeadlessWebview> web;
    int nextId = 1;

    explicit Fixture(void* window = nullptr)
        : web(std::make_unique<HeadlessWebview>(nullptr, "/resources", window))
    {
        EXPECT_EQ(controller->initialize(host.get()), kResultOk);
        bindings = PalvoroNQ::makeNqBindings(*controller);
        bindings->Bind(web.get());
    }
    ~Fixture()
    {
        bindings.reset();
        controller->terminate();
    }

    // The page posts `text` as it stands; the value its promise settles with, if any.
    std::optional<json> post(int id, const std::string& text)
    {
        web->clear();
        web->postPageMessage(text);
        return reply(id);
    }
    // The value promise `id` has settled with since the last post, if any.
    std::optional<json> reply(int id)
    {
        const std::string head = "window._rpc[" + std::to_string(id) + "].resolve(";
        const std::string tail = "); delete window._rpc[" + std::to_string(id) + "]";
        for (const auto& script : web->texts(HeadlessWebview::Op::EvalJS))
            if (script.rfind(head, 0) == 0)
                return json::parse(
                    script.substr(head.size(), script.size() - head.size() - tail.size()));
        return std::nullopt;
    }
    std::optional<json> call(const std::string& method, const json& params = json::array())
    {
        const int id = nextId++;
        return post(id, json({{"id", id}, {"method", method}, {"params", params}}).dump());
    }
    // A call whose answer may come later: the run loop is pumped until it does.
    std::optional<json> callAndWait(const std::string& method, const json& params = json::array())
    {
        const int id = nextId++;
        if (auto now = post(id, json({{"id", id}, {"method", method}, {"params", params}}).dump()))
            return now;
        std::optional<json> answer;
        loop->pumpUntil([&] { return (answer = reply(id)).has_value(); }, std::chrono::seconds(10));
        return answer;
    }
    // Arguments written as raw JSON text (numbers beyond what a double holds).
    std::optional<json> callRaw(const std::string& method, const std::string& params)
    {
        const int id = nextId++;
        return post(id, "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                            "\",\"params\":" + params + "}");
    }
};

} // namespace bindingsfixture
