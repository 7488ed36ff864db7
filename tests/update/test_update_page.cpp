// What the page is told about the update check, and its four functions through the bridge on a
// headless browser host.
#include "support/UpdateFixtures.h"

#include "update/UpdateBindings.h"
#include "update/UpdateResult.h"
#include "webbridge/HeadlessWebview.h"

#include <gtest/gtest.h>

using namespace PalvoroNQ;
using updatetest::TempFolder;
using webbridge::HeadlessWebview;
using webbridge::json;

namespace
{

constexpr std::int64_t kNow = 1'800'000'000;
const VersionInfo kNewer{true, "1.0.1", "https://x/y", "n"};

TEST(UpdateResultRule, WhenThePagePrompts)
{
    const VersionInfo equal{true, "1.0", "https://x", "n"};
    const VersionInfo later{true, "1.0.2", "", ""};
    const VersionInfo older{true, "0.9.9", "", ""};
    const VersionInfo none{};
    struct Case
    {
        const char* name;
        bool check;
        const char* skip;
        std::int64_t remindUntil;
        bool done;
        const VersionInfo* latest;
        bool available, show;
    };
    const Case cases[] = {
        {"newer answer", true, "", 0, true, &kNewer, true, true},
        {"that version skipped", true, "1.0.1", 0, true, &kNewer, true, false},
        {"an older version skipped", true, "1.0.0.9", 0, true, &kNewer, true, true},
        {"a later one after the skip", true, "1.0.1", 0, true, &later, true, true},
        {"an invalid skip is no skip", true, "latest", 0, true, &kNewer, true, true},
        {"equal versions", true, "", 0, true, &equal, false, false},
        {"older answer", true, "", 0, true, &older, false, false},
        {"reminded for 24 h", true, "", kNow + 86400, true, &kNewer, true, false},
        {"the reminder has passed", true, "", kNow, true, &kNewer, true, true},
        {"a reminder 25 h ahead holds back", true, "", kNow + 90000, true, &kNewer, true, false},
        {"a reminder beyond 25 h does not", true, "", kNow + 90001, true, &kNewer, true, true},
        {"a reminder two days ahead does not", true, "", kNow + 172800, true, &kNewer, true, true},
        {"disabled with an answer at hand", false, "", 0, true, &kNewer, true, false},
        {"before the check is done", true, "", 0, false, &kNewer, false, false},
        {"no valid answer", true, "", 0, true, &none, false, false},
    };
    for (const Case& c : cases)
    {
        const UpdateSettings settings{c.check, c.skip, c.remindUntil};
        const UpdateResult r = makeUpdateResult(settings, c.done, *c.latest, "1.0.0.0", kNow);
        EXPECT_EQ(r.enabled, c.check) << c.name;
        EXPECT_EQ(r.checked, c.done) << c.name;
        EXPECT_EQ(r.updateAvailable, c.available) << c.name;
        EXPECT_EQ(r.show, c.show) << c.name;
        EXPECT_EQ(r.latest, *c.latest) << c.name;
    }
}

TEST(UpdateResultRule, JsonText)
{
    UpdateResult result = makeUpdateResult({}, true, kNewer, "1.0.0.0", kNow);
    EXPECT_EQ(
        updateResultToJson(result).dump(),
        R"({"checked":true,"downloadUrl":"https://x/y","enabled":true,"latestVersion":"1.0.1",)"
        R"("notes":"n","show":true,"updateAvailable":true})");
    // The texts only travel with an available update.
    result =
        makeUpdateResult({false, "", 0}, true, {true, "1.0", "https://x", "n"}, "1.0.0.0", kNow);
    EXPECT_EQ(updateResultToJson(result).dump(),
              R"({"checked":true,"downloadUrl":"","enabled":false,"latestVersion":"",)"
              R"("notes":"","show":false,"updateAvailable":false})");
    result = makeUpdateResult({}, true, {true, "2", "", "\xC3\xA9"}, "1.0.0.0", kNow);
    EXPECT_EQ(updateResultToJson(result)["notes"].dump(), "\"\xC3\xA9\""); // raw UTF-8
}

class UpdatePage : public ::testing::Test
{
  protected:
    UpdatePage()
    {
        state.clock = [] { return kNow; };
        state.startThread = [](std::function<void()>) { return false; };
        state.config = {"palvoronq", "1.0.0.0", folder.file("update-settings.txt"),
                        folder.file("update-cache.txt")};
        state.configured = state.started = state.done = true;
        state.latest = kNewer;
        bindings.Bind(&web);
    }

    // The page calls `method` with `params` (a JSON text, or nothing); the reply's value, or
    // null when none came.
    json call(const std::string& method, const std::string& params = "[]")
    {
        const std::size_t before = web.texts(HeadlessWebview::Op::EvalJS).size();
        const int seq = ++nextSeq;
        std::string request = R"({"id":)" + std::to_string(seq) + R"(,"method":")" + method + "\"";
        if (!params.empty())
            request += ",\"params\":" + params;
        web.postPageMessage(request + "}");
        const auto scripts = web.texts(HeadlessWebview::Op::EvalJS);
        if (scripts.size() == before)
            return nullptr;
        const std::string& script = scripts.back();
        const std::string head = "window._rpc[" + std::to_string(seq) + "].resolve(";
        const std::string tail = "); delete window._rpc[" + std::to_string(seq) + "]";
        EXPECT_EQ(script.rfind(head, 0), 0u) << script;
        EXPECT_GE(script.size(), head.size() + tail.size());
        return json::parse(script.substr(head.size(), script.size() - head.size() - tail.size()));
    }
    UpdateSettings savedSettings()
    {
        return parseUpdateSettings(updatetest::readFile(state.config.settingsPath));
    }

    TempFolder folder;
    UpdateCheckState state;
    UpdateBindings bindings{state};
    HeadlessWebview web;
    int nextSeq = 0;
};

TEST_F(UpdatePage, FunctionsBoundInOrder)
{
    const auto stubs = web.texts(HeadlessWebview::Op::AddInitScript);
    ASSERT_EQ(stubs.size(), 4u);
    const char* names[] = {"getUpdateCheckResult", "setUpdateCheckEnabled", "remindUpdateLater",
                           "skipUpdateVersion"};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(stubs[i], webbridge::Webview::StubScript(names[i]));
}

TEST_F(UpdatePage, EveryFunctionAnswersTheCurrentResult)
{
    const json shown = updateResultToJson(makeUpdateResult({}, true, kNewer, "1.0.0.0", kNow));
    EXPECT_EQ(call("getUpdateCheckResult"), shown);
    EXPECT_EQ(call("getUpdateCheckResult", "5"), shown); // it reads no arguments
    // Mistyped or missing arguments change nothing and write nothing.
    EXPECT_EQ(call("setUpdateCheckEnabled", R"(["yes"])"), shown);
    EXPECT_EQ(call("setUpdateCheckEnabled"), shown);
    EXPECT_EQ(call("skipUpdateVersion", R"(["latest"])"), shown);
    EXPECT_EQ(call("skipUpdateVersion", "[1.2]"), shown);
    EXPECT_EQ(call("skipUpdateVersion", "null"), shown);
    EXPECT_EQ(call("skipUpdateVersion", "{}"), shown);
    EXPECT_EQ(call("skipUpdateVersion", ""), shown);
    EXPECT_FALSE(std::filesystem::exists(state.config.settingsPath));
}

TEST_F(UpdatePage, ArgumentsThatAreNotAListFailTheRequest)
{
    for (const char* params : {R"({"a":1})", "5", R"("1.0.1")", "true"})
    {
        EXPECT_TRUE(call("setUpdateCheckEnabled", params).is_null()) << params;
        EXPECT_TRUE(call("skipUpdateVersion", params).is_null()) << params;
        EXPECT_FALSE(call("remindUpdateLater", params).is_null()) << params;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    EXPECT_EQ(state.settings.skip, "");
    EXPECT_TRUE(state.settings.check);
}

TEST_F(UpdatePage, ChangesPersistInTheSettingsFile)
{
    json result = call("skipUpdateVersion", R"([" 1.0.1 ", "ignored"])");
    EXPECT_EQ(result["show"], false);
    EXPECT_EQ(result["updateAvailable"], true);
    EXPECT_EQ(savedSettings(), (UpdateSettings{true, "1.0.1", 0}));

    state.settings.skip.clear();
    result = call("remindUpdateLater");
    EXPECT_EQ(result["show"], false);
    EXPECT_EQ(savedSettings(), (UpdateSettings{true, "", kNow + 86400}));

    result = call("setUpdateCheckEnabled", "[false]");
    EXPECT_EQ(result["enabled"], false);
    EXPECT_EQ(result["latestVersion"], "1.0.1"); // the answer already received stays
    EXPECT_EQ(savedSettings(), (UpdateSettings{false, "", kNow + 86400}));

    result = call("setUpdateCheckEnabled", "[true]");
    EXPECT_EQ(result["enabled"], true);
    EXPECT_EQ(savedSettings().check, true);
}

TEST_F(UpdatePage, BeforeTheCheckIsDone)
{
    state.done = false;
    state.latest = {};
    EXPECT_EQ(call("getUpdateCheckResult"),
              json::parse(R"({"checked":false,"downloadUrl":"","enabled":true,"latestVersion":"",)"
                          R"("notes":"","show":false,"updateAvailable":false})"));
}

} // namespace
