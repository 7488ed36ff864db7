// The update check's text rules, the version document, its two files and the small-file read
// and replace they rely on.
#include "support/UpdateFixtures.h"

#include "update/UpdateAnswer.h"
#include "update/UpdateFiles.h"
#include "update/UpdateText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

using namespace PalvoroNQ;
using updatetest::TempFolder;

namespace
{

// Feeds the update check's parsers and formatters tables of input and compares whole results, then
// damages valid files and checks rules in place of exact values. What the formatters write is
// given back to the parsers, so both sides are held to one format. The file tests work in a
// temporary folder and count its entries after a write, because a temporary file left beside the
// target would show up as one more. The last tests add a held file or a second thread, to see what
// other programs meet while a write is under way.
std::string repeat(const std::string& piece, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

TEST(UpdateText, TrimBlanksTakesOnlyBlankTabLfCr)
{
    EXPECT_EQ(trimBlanks(" \t\r\n a b \n\r\t "), "a b");
    // Vertical tab and form feed are white space to isspace(), yet they have to stay here, so a
    // trim built on isspace() would fail.
    EXPECT_EQ(trimBlanks("\va\f"), "\va\f");
    EXPECT_EQ(trimBlanks(" \t "), "");
}

TEST(UpdateText, SplitLines)
{
    using Lines = std::vector<std::string>;
    EXPECT_EQ(splitLines("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
    // A line feed ends a line and does not open a new one, so the last one adds no empty line.
    EXPECT_EQ(splitLines("a\n"), (Lines{"a"}));
    EXPECT_EQ(splitLines("a\n\n"), (Lines{"a", ""}));
    // A carriage return is dropped wherever it stands, even in mid-line: "x\ry" becomes "xy", and
    // the lone one after the line feed leaves no second line.
    EXPECT_EQ(splitLines("x\ry\n\r"), (Lines{"xy"}));
    EXPECT_EQ(splitLines(""), Lines{});
}

TEST(UpdateText, ParseInt64)
{
    struct Case
    {
        std::string text;
        bool ok;
        std::int64_t value;
    };
    // The limit goes by length and not by value: 10^18 would fit in 64 bits but has 19 digits and
    // is refused, so no accepted number can overflow. The last row is three bytes long, '5', NUL
    // and '1'; its literal is split because "\01" would be read as one octal escape.
    const Case cases[] = {
        {" 42 ", true, 42},
        {"-5", true, -5},
        {"+7", true, 7},
        {"999999999999999999", true, 999999999999999999}, // 18 digits
        {"1000000000000000000", false, 0},                // 19 digits
        {"-99999999999999999", true, -99999999999999999}, // 18 characters with the sign
        {"", false, 0},
        {"-", false, 0},
        {"12a", false, 0},
        {"1 2", false, 0},
        {"0x10", false, 0},
        {"\v5", false, 0},
        {std::string("5\0"
                     "1",
                     3),
         false, 0},
    };
    for (const Case& c : cases)
    {
        // No accepted row has the value -1, so finding it afterwards proves that a refused text
        // left the output alone.
        std::int64_t value = -1;
        EXPECT_EQ(parseInt64(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : -1) << c.text;
    }
}

TEST(UpdateText, VersionsAndTheirOrder)
{
    std::vector<std::uint32_t> parts;
    ASSERT_TRUE(parseVersion(" v2.10 ", parts));
    EXPECT_EQ(parts, (std::vector<std::uint32_t>{2, 10}));
    // The vector still holds 2 and 10 from the call before; the four parts expected here show that
    // a new result replaces the old one and is not appended to it.
    ASSERT_TRUE(parseVersion("999999999.0.0.1", parts));
    EXPECT_EQ(parts, (std::vector<std::uint32_t>{999999999, 0, 0, 1}));
    for (const char* valid : {"1.0.0.0", "V3", "\t1.2\r\n", "0"})
        EXPECT_TRUE(isValidVersion(valid)) << valid;
    // Ten digits are one too many for a part even where the number would fit in 32 bits, as
    // 1234567890 does. With nine digits the largest part is 999,999,999, well inside the range.
    for (const char* invalid : {"", "1.", ".1", "1..2", "1.2.3.4.5", "1.2a", "v 1.2", "vv1", "-1",
                                "+1", "1234567890", "1.2 .3", "latest", "v"})
        EXPECT_FALSE(isValidVersion(invalid)) << invalid;

    struct Case
    {
        const char* a;
        const char* b;
        bool newer;
    };
    // Missing parts count as 0, so 1.2 and 1.2.0 are equal and neither is newer. Parts compare as
    // numbers: 1.10 beats 1.9, which a text comparison would reverse. A text that is no version,
    // on either side, gives false.
    const Case cases[] = {
        {"1.2", "1.2.0", false},    {"1.2.0", "1.2", false},    {"1.10", "1.9", true},
        {"v2", "1.99.99.99", true}, {"1.0.1", "1.0.0.0", true}, {"1.0", "1.0.0.0", false},
        {"1.0.0.1", "1.0.0", true}, {"1.0.1", "junk", false},   {"junk", "1.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isVersionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateText, SafeDownloadUrls)
{
    for (const std::string& url :
         {std::string("HTTPS://x"), std::string("http://x"),
          std::string("https://example.com/\xC3\xA9"), "https://" + std::string(2040, 'a')})
        EXPECT_TRUE(isSafeDownloadUrl(url)) << url;
    // A scheme with nothing after it is refused, and so are blanks and control characters
    // anywhere, DEL (0x7f) included.
    for (const std::string& url :
         {std::string("https://"), std::string("http://"), std::string("ftp://x"),
          std::string("https://a b"), std::string("javascript:x"), std::string(""),
          std::string("https://a\x7f"), std::string("https://a\tb"),
          "https://" + std::string(2041, 'a')})
        EXPECT_FALSE(isSafeDownloadUrl(url)) << url;
}

TEST(UpdateText, NotesCollapseBlanksAndCutOnCharacters)
{
    EXPECT_EQ(sanitizeNotes("  a\n\n b  "), "a b");
    // The length of 5 is given because the text holds a NUL, at which a plain literal would end.
    // The three control characters in a row turn into a single blank.
    EXPECT_EQ(sanitizeNotes(std::string("x\0\x01\x7fy", 5)), "x y");
    EXPECT_EQ(sanitizeNotes("\xC3\xA9\t\xC3\xA9"), "\xC3\xA9 \xC3\xA9");

    // The limit is 500 bytes, not 500 characters: of 300 two-byte characters, 500 / 2 = 250
    // remain.
    const std::string twoByte = sanitizeNotes(repeat("\xC3\xA9", 300)); // 600 bytes
    EXPECT_EQ(twoByte, repeat("\xC3\xA9", 250));
    // 500 is no multiple of three: 166 characters take 498 bytes, and the two bytes left over
    // would be a broken piece of the next character.
    const std::string threeByte = sanitizeNotes(repeat("\xE2\x82\xAC", 200));
    EXPECT_EQ(threeByte, repeat("\xE2\x82\xAC", 166)); // the cut moves back to 498 bytes
    // A blank just before the cut is trimmed away.
    EXPECT_EQ(sanitizeNotes(std::string(499, 'a') + " bbbb"), std::string(499, 'a'));
}

TEST(UpdateAnswer, VersionDocuments)
{
    struct Case
    {
        const char* name;
        std::string body;
        VersionInfo expected;
    };
    // An empty expected value means that the whole document is refused. A missing, malformed or
    // wrongly typed version does that, while a bad url costs just the url and leaves version and
    // notes in place. The row of 60,000 open brackets is there for the stack: a parser that calls
    // itself once per level could exhaust it.
    const Case cases[] = {
        {"members checked",
         R"({"version":"v1.2.0","url":"HTTPS://x","notes":"  a\n\n b  "})",
         {true, "v1.2.0", "HTTPS://x", "a b"}},
        {"version trimmed, url trimmed",
         R"({"version":" 1.0.1\t","url":" https://x/y ","extra":[1]})",
         {true, "1.0.1", "https://x/y", ""}},
        {"unsafe url dropped",
         R"({"version":"1.0.1","url":"javascript:x","notes":"n"})",
         {true, "1.0.1", "", "n"}},
        {"url of another type", R"({"version":"1.0.1","url":5})", {true, "1.0.1", "", ""}},
        {"NUL in the notes", R"({"version":"2","notes":"a\u0000b"})", {true, "2", "", "a b"}},
        {"invalid version", R"({"version":"1.2a","url":"https://x"})", {}},
        {"version of another type", R"({"version":1.2})", {}},
        {"no version", R"({"url":"https://x"})", {}},
        {"an array", R"([{"version":"1.0.1"}])", {}},
        {"not JSON", "<html>", {}},
        {"empty", "", {}},
        {"trailing text", R"({"version":"1.0.1"} x)", {}},
        {"invalid UTF-8", "{\"version\":\"1.0.1\",\"notes\":\"\xC3\x28\"}", {}},
        {"deep nesting", std::string(60000, '['), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseVersionInfo(c.body), c.expected) << c.name;

    // The body is a good one for every status, so the status alone decides. 200 and 299 are the
    // two ends of the accepted range, 199 and 300 their nearest neighbours outside it.
    const std::string body = R"({"version":"1.0.1"})";
    EXPECT_TRUE(versionInfoFromResponse(200, body).ok);
    EXPECT_TRUE(versionInfoFromResponse(299, body).ok);
    for (int status : {0, 199, 300, 404, 500})
        EXPECT_FALSE(versionInfoFromResponse(status, body).ok) << status;
}

TEST(UpdateFiles, CacheText)
{
    // The body has to stay on one line of the file, so its CR and LF each become a blank. The pair
    // here turns into two blanks, which keeps the length and, between JSON tokens, the meaning;
    // the text read back therefore differs from the one stored.
    const UpdateCache cache{1700000000, 200, "{\"a\":\r\n1}"};
    const std::string text = formatUpdateCache(cache);
    EXPECT_EQ(text, "palvoronq-update-cache 1\nfetched=1700000000\nstatus=200\nbody={\"a\":  1}\n");
    UpdateCache read;
    ASSERT_TRUE(parseUpdateCache(text, read));
    EXPECT_EQ(read, (UpdateCache{1700000000, 200, "{\"a\":  1}"}));

    struct Case
    {
        const char* name;
        std::string text;
        bool ok;
        UpdateCache expected;
    };
    const std::string head = "palvoronq-update-cache 1\n";
    // A text is accepted when it has the right first line, a positive fetched and a status of 200
    // to 299 or 404. Of repeated keys the last usable value wins, and an unusable one does not
    // undo an earlier good one. Keys and numbers are trimmed, but the body keeps its outer blanks.
    const Case cases[] = {
        {"CRLF and a trimmed header",
         " palvoronq-update-cache 1 \r\nfetched=5\r\nstatus=404\r\n",
         true,
         {5, 404, ""}},
        {"body keeps every later =",
         head + "fetched=5\nstatus=200\nbody= a=b=c ",
         true,
         {5, 200, " a=b=c "}},
        {"later lines replace",
         head + "fetched=5\nfetched=6\nstatus=200\nbody=x\nbody=y",
         true,
         {6, 200, "y"}},
        {"a value not taken keeps the earlier",
         head + "fetched=5\nfetched=-1\nstatus=200",
         true,
         {5, 200, ""}},
        {"keys trimmed, junk lines skipped",
         head + "junk\n\n fetched =5\nstatus= 204 \nx=1",
         true,
         {5, 204, ""}},
        {"other version", "palvoronq-update-cache 2\nfetched=5\nstatus=200\n", false, {}},
        {"status 500", head + "fetched=5\nstatus=500\n", false, {}},
        {"status 302", head + "fetched=5\nstatus=302\n", false, {}},
        {"status out of range", head + "fetched=5\nstatus=99\n", false, {}},
        {"fetched 0", head + "fetched=0\nstatus=200\n", false, {}},
        {"fetched negative", head + "fetched=-5\nstatus=200\n", false, {}},
        {"fetched of 19 digits", head + "fetched=1000000000000000000\nstatus=200\n", false, {}},
        {"no status", head + "fetched=5\n", false, {}},
        {"NUL in a number",
         head + std::string("fetched=5\0"
                            "0\nstatus=200\n",
                            22),
         false,
         {}},
        {"empty", "", false, {}},
    };
    for (const Case& c : cases)
    {
        // These values occur in no row, so a parser that fills some fields before it refuses the
        // text is caught.
        const UpdateCache untouched{99, 99, "untouched"};
        UpdateCache got = untouched;
        EXPECT_EQ(parseUpdateCache(c.text, got), c.ok) << c.name;
        EXPECT_EQ(got, c.ok ? c.expected : untouched) << c.name;
    }
}

TEST(UpdateFiles, SettingsText)
{
    // The formatter cleans what it is given: the skipped version is trimmed and a negative time
    // becomes 0.
    EXPECT_EQ(formatUpdateSettings({true, " 1.2 ", -5}),
              "palvoronq-update-settings 1\ncheck=1\nskip=1.2\nremind_until=0\n");
    // "latest" is no version, so the skip line is written with an empty value.
    EXPECT_EQ(formatUpdateSettings({false, "latest", 1700000000}),
              "palvoronq-update-settings 1\ncheck=0\nskip=\nremind_until=1700000000\n");

    struct Case
    {
        const char* name;
        std::string text;
        UpdateSettings expected;
    };
    // Settings have no failure result: a value that cannot be used leaves its default, which is
    // check on, no skipped version and no reminder. In the NUL row the length of 8 takes the NUL
    // into the value, which then is no longer "0", so the check stays on.
    const Case cases[] = {
        {"defaults", "", {true, "", 0}},
        {"all set",
         "palvoronq-update-settings 1\r\ncheck=0\r\nskip=v1.0.2\r\nremind_until=99\r\n",
         {false, "v1.0.2", 99}},
        {"trimmed key and value", "check = 0 \nskip= 1.2 ", {false, "1.2", 0}},
        {"check no", "check=no", {true, "", 0}},
        {"skip latest", "skip=latest", {true, "", 0}},
        {"remind 0 and negative", "remind_until=0\nremind_until=-4", {true, "", 0}},
        {"remind of 19 digits", "remind_until=1000000000000000000", {true, "", 0}},
        {"NUL in check", std::string("check=0\0", 8), {true, "", 0}},
        {"first line not needed", "check=0", {false, "", 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseUpdateSettings(c.text), c.expected) << c.name;
}

// Every truncation and random byte changes of both files: the parsers stay in bounds (the
// sanitizer builds run this too) and what they accept obeys their rules.
TEST(UpdateFiles, HostileAndTruncatedFiles)
{
    const std::string cache = formatUpdateCache(
        {1700000000, 200, R"({"version":"1.0.1","url":"https://x/y","notes":"n\u00e9"})"});
    const std::string settings = formatUpdateSettings({false, "1.0.1", 1700000000});
    // Refusing a damaged cache is a correct outcome, so its fields are judged just when the parser
    // took it. Settings are parsed from any text and are judged each time.
    const auto check = [](const std::string& text)
    {
        UpdateCache read;
        if (parseUpdateCache(text, read))
        {
            EXPECT_GT(read.fetched, 0);
            EXPECT_TRUE((read.status >= 200 && read.status <= 299) || read.status == 404);
            // Goes one step further, as a real start would: a cache that is well formed can still
            // carry a damaged document in its body.
            const VersionInfo info = versionInfoFromResponse(read.status, read.body);
            if (info.ok)
            {
                EXPECT_TRUE(isValidVersion(info.version));
                EXPECT_TRUE(info.url.empty() || isSafeDownloadUrl(info.url));
                EXPECT_LE(info.notes.size(), 500u);
            }
        }
        const UpdateSettings parsed = parseUpdateSettings(text);
        EXPECT_TRUE(parsed.skip.empty() || isValidVersion(parsed.skip));
        EXPECT_GE(parsed.remind_until, 0);
        // What the parser returns must survive being written and read again, or settings would
        // change by being saved.
        EXPECT_EQ(parseUpdateSettings(formatUpdateSettings(parsed)), parsed);
    };
    // Lengths run from 0 to the full size, so the empty and the complete text are tried as well.
    for (const std::string* text : {&cache, &settings})
        for (std::size_t length = 0; length <= text->size(); ++length)
            check(text->substr(0, length));

    // A fixed seed gives the same 3000 texts in each run, so a failure can be repeated.
    std::mt19937 random(20261226);
    for (int round = 0; round < 3000; ++round)
    {
        // Odd rounds start from the cache text and even ones from the settings, and check() gives
        // either to both parsers.
        std::string text = round % 2 ? cache : settings;
        const int changes = 1 + static_cast<int>(random() % 6);
        // Between 1 and 6 bytes are set. Two hits on one place or an equal byte are possible, so a
        // text may also come through with fewer changes or none.
        for (int i = 0; i < changes; ++i)
            text[random() % text.size()] = static_cast<char>(random() % 256);
        check(text);
    }
}

TEST(UpdateFiles, SmallFileReadLimits)
{
    TempFolder folder;
    const std::string path = folder.file("f.txt");
    EXPECT_EQ(readSmallTextFile(""), "");
    EXPECT_EQ(readSmallTextFile(path), ""); // missing

    // 65,536 bytes is the largest file read without a limit of one's own. One byte more gives an
    // empty string and not the first part, since a cut file could pass for a complete one.
    const std::string exact(65536, 'a');
    updatetest::writeFile(path, exact);
    EXPECT_EQ(readSmallTextFile(path), exact);
    updatetest::writeFile(path, exact + "b");
    EXPECT_EQ(readSmallTextFile(path), "");

    // A cached reply of the largest size the request takes is read back whole.
    const std::string body = "{\"version\":\"1.0.1\"}" + std::string(65536 - 19, ' ');
    // The document has 19 bytes and is padded to 65,536. The lines around it add 61, so the file
    // has 65,597 bytes and the default limit would refuse it; that is why the cache is read with a
    // larger one.
    const std::string cacheText = formatUpdateCache({1700000000, 200, body});
    updatetest::writeFile(path, cacheText);
    UpdateCache read;
    ASSERT_TRUE(parseUpdateCache(readSmallTextFile(path, kUpdateCacheReadLimit), read));
    EXPECT_EQ(read.body, body);
    // The larger limit is still a limit: 70,000 bytes are beyond it.
    updatetest::writeFile(path, std::string(70000, 'x'));
    EXPECT_EQ(readSmallTextFile(path, kUpdateCacheReadLimit), "");

    EXPECT_EQ(readSmallTextFile(folder.path().string()), ""); // a folder
    const std::string crlf = "a\r\nb\r\n";
    updatetest::writeFile(path, crlf);
    EXPECT_EQ(readSmallTextFile(path), crlf); // bytes unchanged
}

TEST(UpdateFiles, WriteReplacesWholeAndCreatesFolders)
{
    TempFolder folder;
    // Neither a nor b exists yet, so the first write has to create both.
    const std::string path = folder.file("a/b/update-settings.txt");
    EXPECT_FALSE(writeTextFile("", "x"));
    ASSERT_TRUE(writeTextFile(path, "first, longer text\n"));
    // The second text is shorter than the first, so a write over the old bytes without cutting the
    // file would leave a tail.
    ASSERT_TRUE(writeTextFile(path, "second\n"));
    EXPECT_EQ(updatetest::readFile(path), "second\n");
    EXPECT_EQ(updatetest::entryCount(folder.path() / "a/b"), 1u);

    // A folder in the file's place: the write fails and leaves nothing behind.
    const std::string blocked = folder.file("blocked");
    // The folder is not empty, so it can neither be replaced by a rename nor removed as an empty
    // one.
    std::filesystem::create_directories(blocked + "/inside");
    EXPECT_FALSE(writeTextFile(blocked, "x"));
    EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));
    // The two entries are "a" from the first part and "blocked".
    EXPECT_EQ(updatetest::entryCount(folder.path()), 2u);
}

// A write that fails part-way (the file size limit reached) keeps the old file and removes the
// temporary one. Run in a child, since the limit holds for the whole process.
TEST(UpdateFiles, WriteFailingPartWayKeepsTheOldFile)
{
    TempFolder folder;
    const std::string path = folder.file("update-settings.txt");
    const std::string old = "palvoronq-update-settings 1\ncheck=0\nskip=\nremind_until=0\n";
    ASSERT_TRUE(writeTextFile(path, old));

    // The limit of 16 bytes is far below the 100,000 to be written. A write straight into the
    // target would already have cut the old text by the time it failed, which the comparison below
    // would show.
    const std::string said = portable::inChildWithFileSizeLimit(
        16, [&] { return writeTextFile(path, std::string(100000, 'x')) ? "written" : "failed"; });
    EXPECT_EQ(said, "failed") << "the write reported success";
    EXPECT_EQ(updatetest::readFile(path), old);
    EXPECT_EQ(updatetest::entryCount(folder.path()), 1u);
}

// Windows' form of a file that cannot be written: another program holds it open. The write
// fails, the file keeps its bytes and no temporary file stays.
TEST(UpdateFiles, WriteOverAFileHeldOpenFailsAndKeepsIt)
{
    TempFolder folder;
    const std::string path = folder.file("update-settings.txt");
    const std::string old = "palvoronq-update-settings 1\ncheck=0\nskip=\nremind_until=0\n";
    ASSERT_TRUE(writeTextFile(path, old));
    {
        // The hold ends with this block, so the reads after it look at the file once nobody has it
        // open.
        portable::HeldOpen other(path);
        if (!other.held())
            GTEST_SKIP() << "files are never held open against a rename here";
        EXPECT_FALSE(writeTextFile(path, "check=1\n"));
    }
    EXPECT_EQ(updatetest::readFile(path), old);
    EXPECT_EQ(updatetest::entryCount(folder.path()), 1u);
}

// Another program that reads the file for a moment (a virus scanner, a backup) delays the write
// until it lets go, within a bound.
TEST(UpdateFiles, ThreadedWriteWaitsForAProgramThatHoldsTheFileBriefly)
{
    TempFolder folder;
    const std::string path = folder.file("update-settings.txt");
    ASSERT_TRUE(writeTextFile(path, "old\n"));
    // An optional lets the other thread end the hold at a moment of its choice, by destroying the
    // object inside.
    std::optional<portable::HeldOpen> other(std::in_place, path);
    if (!other->held())
        GTEST_SKIP() << "files are never held open against a rename here";
    // The thread uses the local variable by reference, so it has to be joined before the test
    // returns; until then this thread leaves the variable alone.
    std::thread release(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            other.reset();
        });
    const bool written = writeTextFile(path, "new\n");
    release.join();
    EXPECT_TRUE(written);
    // Checked against the reported result, so even a write that gave up must have left the old
    // text whole.
    EXPECT_EQ(updatetest::readFile(path), written ? "new\n" : "old\n");
    EXPECT_EQ(updatetest::entryCount(folder.path()), 1u);
}

// While one thread rewrites the file with two contents, another reads only whole ones.
TEST(UpdateFiles, ThreadedReadersSeeWholeFiles)
{
    TempFolder folder;
    const std::string path = folder.file("update-cache.txt");
    // The two texts differ greatly in length and in their first numbers, so an empty, cut or mixed
    // read equals neither.
    const std::string a = formatUpdateCache({1700000000, 200, std::string(30000, 'a')});
    const std::string b = formatUpdateCache({1700000001, 404, ""});
    ASSERT_TRUE(writeTextFile(path, a));

    // Either side can end the test: the writer after 400 writes, the reader after 100,000 reads.
    std::atomic<bool> stop{false};
    std::thread writer(
        [&]
        {
            // The file starts out as a, so the first round, with i = 0, writes b and each later
            // one changes the content again.
            for (int i = 0; i < 400 && !stop.load(); ++i)
                writeTextFile(path, i % 2 ? a : b);
            stop.store(true);
        });
    int reads = 0;
    while (!stop.load() && reads < 100000)
    {
        const std::string seen = readSmallTextFile(path, kUpdateCacheReadLimit);
        ASSERT_TRUE(seen == a || seen == b) << "torn read of " << seen.size() << " bytes";
        ++reads;
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(updatetest::entryCount(folder.path()), 1u);
}

} // namespace
