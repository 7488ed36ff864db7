// The page bridge on the headless browser host: the injected stub, request handling, replies,
// echoes, binding and unbinding; and the page side of the same texts run in node.

#include "webbridge/HeadlessWebview.h"
#include "webbridge/PageScripts.h"

#include "support/Portable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

// Drives a headless browser host as a page would: JSON request texts go in through
// postPageMessage, bound functions run, and the scripts and echoes the host records are compared
// with exact strings. A small fixture binds one answering function and logs what reached it, so
// tests can check both the C++ side and the reply. Records pile up until clear(), which is why
// setup ends with a clear before anything is counted. The last test writes the generated scripts
// to a file and has node run them, so the page side is checked against the same texts.
extern char** environ;

namespace
{

using webbridge::HeadlessWebview;
using webbridge::json;
using Op = HeadlessWebview::Op;

// Arguments of one served request, copied so they can be inspected after the request itself is
// gone.
struct Call
{
    int seq;
    std::string name;
    json params;
};

// A host with "echo" (answers its parameters) and a log of every call it served.
struct Bridge
{
    HeadlessWebview web;
    std::vector<Call> calls;

    // The bound function captures this, so a Bridge must stay where it was built: a copy's
    // function would still log into the original's calls.
    Bridge()
    {
        web.BindFunction(
            "echo",
            [this](webbridge::Webview*, int seq, const std::string& name, const json& params)
            {
                calls.push_back({seq, name, params});
                // Returning the parameters puts the same JSON into the reply, so a test sees what
                // arrived from either side.
                return params;
            });
        // Binding injects a stub, which is recorded too; dropping it lets tests count records from
        // zero.
        web.clear();
    }
    std::vector<std::string> evals() const { return web.texts(Op::EvalJS); }
};

TEST(WebviewBridge, StubTextIsExact)
{
    const std::string expected = "(function() { var name = 'foo';\n"
                                 "     var RPC = window._rpc = (window._rpc || {nextSeq: 1});\n"
                                 "     window[name] = function() {\n"
                                 "       var seq = RPC.nextSeq++;\n"
                                 "       var promise = new Promise(function(resolve, reject) {\n"
                                 "         RPC[seq] = {\n"
                                 "           resolve: resolve,\n"
                                 "           reject: reject,\n"
                                 "         };\n"
                                 "       });\n"
                                 "       window.external.invoke(JSON.stringify({\n"
                                 "         id: seq,\n"
                                 "         method: name,\n"
                                 "         params: Array.prototype.slice.call(arguments),\n"
                                 "       }));\n"
                                 "       return promise;\n"
                                 "     }\n"
                                 "   })()";
    const std::string prefix = "(function() { var name = 'foo';";
    // The function name occurs only in the prefix, so the length of the rest is the same for any
    // name and a changed character count shows up here.
    EXPECT_EQ(expected.size() - prefix.size(), 481u);

    HeadlessWebview web;
    web.BindFunction("foo", [](auto*, int, const std::string&, const json&) { return json(); });
    ASSERT_EQ(web.texts(Op::AddInitScript), std::vector<std::string>{expected});
}

// Fractions are cut toward zero (2.7 gives 2, -3.9 gives -3) and booleans count as 1 and 0.
// 1099511627776 is 2^40, whose low 32 bits are all zero, so keeping just those bits would give 0
// where the limit is expected. 18446744073709551615 is the largest unsigned 64-bit value and would
// turn into -1 if read as signed.
TEST(WebviewBridge, RequestIdsAreReadAsSaturatedInt32)
{
    struct Case
    {
        const char* id;
        int seq;
    } cases[] = {
        {"2.7", 2},
        {"true", 1},
        {"false", 0},
        {"-3.9", -3},
        {"7", 7},
        {"1e20", 2147483647},
        {"-1e20", -2147483648},
        {"1099511627776", 2147483647},
        {"-1099511627776", -2147483648},
        {"18446744073709551615", 2147483647},
    };
    for (const auto& c : cases)
    {
        // A fresh host for each case, so the one call and the one reply can belong to no other id.
        Bridge b;
        // The id is pasted in as raw text, so the JSON reader meets it exactly as spelled in the
        // table.
        b.web.postPageMessage(std::string(R"({"id":)") + c.id + R"(,"method":"echo","params":[]})");
        ASSERT_EQ(b.calls.size(), 1u) << c.id;
        EXPECT_EQ(b.calls[0].seq, c.seq) << c.id;
        // The reply is addressed with the converted id, not the text that was sent: an id of 2.7
        // is answered at window._rpc[2].
        const std::string n = std::to_string(c.seq);
        EXPECT_EQ(b.evals(),
                  std::vector<std::string>{"window._rpc[" + n +
                                           "].resolve([]); delete window._rpc[" + n + "]"})
            << c.id;
    }
}

TEST(WebviewBridge, NumbersBeyondInt32SaturateAndNaNIsRefused)
{
    // JSON text has no spelling for infinity or NaN, so these values are built directly and handed
    // to the reader without a request.
    const double inf = std::numeric_limits<double>::infinity();
    int out = 5;
    EXPECT_TRUE(webbridge::ReadInt32(json(inf), out));
    EXPECT_EQ(out, 2147483647);
    EXPECT_TRUE(webbridge::ReadInt32(json(-inf), out));
    EXPECT_EQ(out, -2147483648);
    // Set back to a known value to show that a refused read leaves the output untouched.
    out = 5;
    EXPECT_FALSE(webbridge::ReadInt32(json(std::nan("")), out));
    EXPECT_FALSE(webbridge::ReadInt32(json("1"), out));
    EXPECT_FALSE(webbridge::ReadInt32(json(), out));
    EXPECT_EQ(out, 5);
}

TEST(WebviewBridge, UnservableRequestsGetNoReplyAndLaterOnesAreServed)
{
    Bridge b;
    // The return type is spelled out because a lambda that does nothing but throw would otherwise
    // be deduced as void.
    b.web.BindFunction("boom",
                       [](auto*, int, const std::string&, const json&) -> const json
                       { throw std::runtime_error("bad argument"); });
    // This function succeeds, but the byte 0xFF is never valid UTF-8, so the failure comes later,
    // when its result is turned into text for the reply.
    b.web.BindFunction("badText",
                       [](auto*, int, const std::string&, const json&) { return json("\xff"); });
    b.web.clear();
    const char* bad[] = {
        "not json",
        "[1]",
        R"("text")",
        R"({"method":"echo","params":[]})",
        R"({"id":"1","method":"echo"})",
        R"({"id":null,"method":"echo"})",
        R"({"id":1,"method":5})",
        R"({"id":1})",
        R"({"id":1,"method":"notBound"})",
        R"({"id":1,"method":"boom","params":[]})",
        R"({"id":1,"method":"badText","params":[]})",
        "",
        // The JSON reader refuses a number beyond the double range.
        R"({"id":1e400,"method":"echo"})",
        "{\"id\":1,\"method\":\"echo\",\"params\":[\"\xff\"]}",
    };
    for (const char* message : bad)
        EXPECT_NO_THROW(b.web.postPageMessage(message)) << message;
    EXPECT_TRUE(b.evals().empty());
    // Every text, served or not, is echoed.
    EXPECT_EQ(b.web.texts(Op::Echo).size(), std::size(bad));

    b.web.postPageMessage(R"({"id":9,"method":"echo"})");
    // A count of one also proves that none of the refused requests naming "echo" got as far as the
    // function.
    ASSERT_EQ(b.calls.size(), 1u);
    EXPECT_TRUE(b.calls[0].params.is_null()) << "no params reach the function as null";
    EXPECT_EQ(b.evals(),
              std::vector<std::string>{"window._rpc[9].resolve(null); delete window._rpc[9]"});
}

TEST(WebviewBridge, ReplyIsCompactSortedRawUtf8AndComesBeforeTheEcho)
{
    Bridge b;
    // Keys are sent as b then a, and the accented letter as a six-character escape, so sorting and
    // unescaping are both visible in the reply.
    const std::string message = R"({"id":3,"method":"echo","params":{"b":"q\"\\\n","a":"\u00e9"}})";
    b.web.postPageMessage(message);
    ASSERT_EQ(b.web.records().size(), 2u);
    EXPECT_EQ(b.web.records()[0].op, Op::EvalJS);
    EXPECT_EQ(b.web.records()[0].text,
              "window._rpc[3].resolve({\"a\":\"\xc3\xa9\",\"b\":\"q\\\"\\\\\\n\"}); delete "
              "window._rpc[3]");
    EXPECT_EQ(b.web.records()[1].op, Op::Echo);
    // The echo is the request text unchanged, with its original key order and escape, not a
    // re-serialised copy.
    EXPECT_EQ(b.web.records()[1].text, message);
    EXPECT_EQ(b.calls[0].name, "echo");
}

TEST(WebviewBridge, RebindingKeepsTheLaterFunctionAndInjectsBothStubs)
{
    HeadlessWebview web;
    web.BindFunction("f", [](auto*, int, const std::string&, const json&) { return json(1); });
    web.BindFunction("f", [](auto*, int, const std::string&, const json&) { return json(2); });
    // The first stub is not withdrawn by the second binding; both define the same window property,
    // and the request reaches whichever function was bound last.
    EXPECT_EQ(web.texts(Op::AddInitScript).size(), 2u);
    web.postPageMessage(R"({"id":1,"method":"f"})");
    EXPECT_EQ(web.texts(Op::EvalJS),
              std::vector<std::string>{"window._rpc[1].resolve(2); delete window._rpc[1]"});
}

TEST(WebviewBridge, UnbindingRemovesTheNameNowAndFromLaterDocuments)
{
    Bridge b;
    // Removing a name that was never bound must leave no script behind.
    b.web.UnbindFunction("notBound");
    EXPECT_TRUE(b.web.records().empty());

    b.web.UnbindFunction("echo");
    const std::string script = "delete window['echo'];";
    // The same script goes out twice: as an init script for documents loaded later, and evaluated
    // at once for the current one.
    ASSERT_EQ(b.web.records().size(), 2u);
    EXPECT_EQ(b.web.records()[0].op, Op::AddInitScript);
    EXPECT_EQ(b.web.records()[0].text, script);
    EXPECT_EQ(b.web.records()[1].op, Op::EvalJS);
    EXPECT_EQ(b.web.records()[1].text, script);
    EXPECT_FALSE(b.web.IsBound("echo"));

    // Drops the two removal scripts, so an empty list below means the request got no reply.
    b.web.clear();
    b.web.postPageMessage(R"({"id":1,"method":"echo"})");
    EXPECT_TRUE(b.evals().empty());
    EXPECT_TRUE(b.calls.empty());
}

TEST(WebviewBridge, AFunctionMayUnbindItselfWhileItRuns)
{
    HeadlessWebview web;
    web.BindFunction("once",
                     [](webbridge::Webview* w, int, const std::string& name, const json&)
                     {
                         // The binding is removed while its own function is still executing, so
                         // the bridge must not depend on that entry once the function returns.
                         w->UnbindFunction(name);
                         return json("done");
                     });
    web.postPageMessage(R"({"id":4,"method":"once"})");
    const auto evals = web.texts(Op::EvalJS);
    // First the script deleting the page's name, then the reply. The promise is stored under
    // window._rpc by id, so losing the name does not stop it from settling.
    ASSERT_EQ(evals.size(), 2u);
    EXPECT_EQ(evals[1], "window._rpc[4].resolve(\"done\"); delete window._rpc[4]");
}

// A function that waits for something answers later by the request's id; the page's promise
// stays pending until then, and later requests are served meanwhile.
TEST(WebviewBridge, AFunctionMayAnswerLaterByTheRequestsId)
{
    Bridge b;
    std::vector<int> waiting;
    b.web.BindFunction("wait",
                       [&](webbridge::Webview*, int seq, const std::string&, const json&)
                       {
                           // The id is all that has to be kept to answer later.
                           waiting.push_back(seq);
                           return webbridge::Webview::ReplyLater();
                       });
    b.web.clear();
    b.web.postPageMessage(R"({"id":7,"method":"wait"})");
    // Sent while request 7 is still open, to show that a pending answer does not hold up the next
    // request.
    b.web.postPageMessage(R"({"id":8,"method":"echo","params":[1]})");
    ASSERT_EQ(waiting, std::vector<int>{7});
    EXPECT_EQ(b.evals(),
              std::vector<std::string>{"window._rpc[8].resolve([1]); delete window._rpc[8]"});
    b.web.clear();
    b.web.Reply(7, "\xff"); // not UTF-8: stays pending
    EXPECT_TRUE(b.evals().empty());
    // The failed attempt above did not use up the id, so a second reply still gets through.
    b.web.Reply(7, {{"ok", true}});
    EXPECT_EQ(b.evals(), std::vector<std::string>{
                             "window._rpc[7].resolve({\"ok\":true}); delete window._rpc[7]"});
}

// Quotes, a backslash, control characters, both line separators, a non-ASCII letter and a tag.
const std::string kEchoText = "{\"id\":1,\"t\":\"q\\\"\\\\\"}\n\r\t\x01 \xe2\x80\xa8\xe2\x80\xa9 "
                              "\xc3\xa9 </script>'";

// The stub, reply, unbind and echo texts the bridge and the browser helper produce, run by node
// against a fake window.
TEST(WebviewBridgePage, PageSideSettlesCallsByTheirOwnReplies)
{
    const auto dir = std::filesystem::path(PALVORO_TEST_SOURCE_DIR);
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto work = std::filesystem::temp_directory_path() /
                      ("webbridge-page-" + std::to_string(portable::processId()));
    std::filesystem::create_directories(work);
    // One value with quotes, a backslash, a newline and a non-ASCII letter, reused in several
    // texts so escaping is tried in each.
    const json odd = {{"b", "q\"\\\n"}, {"a", "\xc3\xa9"}};
    json texts = {
        {"stubA", HeadlessWebview::StubScript("callA")},
        {"stubB", HeadlessWebview::StubScript("callB")},
        // Replies in the opposite order of the calls.
        {"reply2", HeadlessWebview::ReplyScript(2, 0, json::array({"second", odd}))},
        {"reply1", HeadlessWebview::ReplyScript(1, 0, odd)},
        {"unbindA", HeadlessWebview::UnbindScript("callA")},
        {"notice", "notifyParameterChange(" + json({{"normalized", 0.25}}).dump() + ");"},
        {"odd", odd},
        // The echo script the browser helper runs, for a text no literal could hold raw.
        {"echoText", kEchoText},
        {"echo", webbridge::EchoScript(kEchoText)},
        {"scale", webbridge::ContentScaleScript(1.5)},
    };
    const auto file = work / "texts.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node opens it.
    std::ofstream(file) << texts.dump();

    const std::optional<int> status = portable::runBuildMachineProgram(
        {"node", (dir / "webbridge_page.js").string(), file.string()});
    // Cleaned up before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the directory behind.
    std::filesystem::remove_all(work);
    ASSERT_TRUE(status.has_value()) << "node is needed (scripts/setup installs it)";
    EXPECT_EQ(*status, 0) << "see the node output above";
}

} // namespace
