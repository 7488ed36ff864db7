#include "core/UserFolder.h"
#include "platform/Files.h"
#include "platform/Profile.h"
#include "support/Portable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace PalvoroNQ;
namespace fs = std::filesystem;

namespace
{

using portable::ScopedEnv;

// The marker file's text, with the line end of the system's text files.
const std::string kMarkerText =
    std::string("copied once from Documents\\PalvoroNQ") + portable::kLineEnd;

void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file below `root` (relative, '/'-separated) with its contents.
std::map<std::string, std::string> tree(const fs::path& root)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).generic_string()] = readText(entry.path());
    return files;
}

// A fresh temporary folder as the profile (USERPROFILE), removed afterwards.
class UserFolderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root_ = portable::makeTempFolder("palvoro-user");
        ASSERT_FALSE(root_.empty());
        profile_ = root_ / "profile";
        fs::create_directories(profile_);
        profileEnv_.emplace("USERPROFILE", pathToUtf8(profile_));
    }
    void TearDown() override
    {
        profileEnv_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path user() const { return profile_ / "Documents" / "PalvoroWJ"; }
    fs::path legacy() const { return profile_ / "Documents" / "PalvoroNQ"; }
    fs::path marker() const { return user() / kLegacyCopyMarkerName; }

    // Runs the copy as the controller does, returning what it wrote to the standard error stream.
    std::string copyOnce() { return copyOnce(legacyDocumentsFolder(), documentsFolder()); }
    std::string copyOnce(const std::string& from, const std::string& to)
    {
        ::testing::internal::CaptureStderr();
        copyLegacyFolderOnce(from, to);
        return ::testing::internal::GetCapturedStderr();
    }

    fs::path root_;
    fs::path profile_;
    std::optional<ScopedEnv> profileEnv_;
};

} // namespace

TEST(Profile, FoldersComeFromTheEnvironmentAndOnlyAbsoluteValuesCount)
{
    using Env = std::optional<std::string>;
    struct Case
    {
        const char* name;
        Env userProfile, home, dataHome;
        std::string profile, localData;
    };
    const std::vector<Case> cases = {
        {"USERPROFILE first", "/p/u", "/h", "/d", "/p/u", "/d"},
        {"HOME without USERPROFILE", std::nullopt, "/h", std::nullopt, "/h", "/h/.local/share"},
        {"empty USERPROFILE", "", "/h/", "", "/h/", "/h/.local/share"},
        {"relative values are no folders", "rel/u", "rel/h", "rel/d", "", ""},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedEnv a("USERPROFILE", c.userProfile), b("HOME", c.home),
            d("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(platform::profileFolder(), c.profile);
        EXPECT_EQ(platform::localAppDataFolder(), c.localData);
    }

    struct Fixed final : platform::ProfileService
    {
        std::string profileFolder() const override { return "/fixed"; }
        std::string localAppDataFolder() const override { return "/fixed/data"; }
    } fixed;
    platform::setProfileService(&fixed);
    EXPECT_EQ(documentsFolder(), "/fixed/Documents/PalvoroWJ");
    platform::setProfileService(nullptr);
    ScopedEnv a("USERPROFILE", "/env");
    EXPECT_EQ(documentsFolder(), "/env/Documents/PalvoroWJ");
}

TEST_F(UserFolderTest, FolderTextsFollowTheProfileOnEveryCall)
{
    EXPECT_EQ(documentsFolder(), pathToUtf8(user()));
    EXPECT_EQ(legacyDocumentsFolder(), pathToUtf8(legacy()));
    EXPECT_EQ(updateCachePath(), pathToUtf8(user() / "update-cache.txt"));
    EXPECT_EQ(updateSettingsPath(), pathToUtf8(user() / "update-settings.txt"));
    EXPECT_EQ(documentsFolderPath(), user());

    {
        // A separator at the end of the profile is not doubled.
        ScopedEnv trailing("USERPROFILE", pathToUtf8(root_ / "somewhere" / ""));
        EXPECT_EQ(documentsFolder(), pathToUtf8(root_ / "somewhere" / "Documents" / "PalvoroWJ"));
    }
    ScopedEnv noProfile("USERPROFILE", std::nullopt), noHome("HOME", std::nullopt);
    EXPECT_EQ(documentsFolder(), "");
    EXPECT_EQ(legacyDocumentsFolder(), "");
    EXPECT_EQ(updateCachePath(), "");
    EXPECT_EQ(updateSettingsPath(), "");
    EXPECT_TRUE(documentsFolderPath().empty());
}

TEST_F(UserFolderTest, StoredPathsResolveBelowTheUserFolder)
{
    const fs::path elsewhere = root_ / "x" / "kick.wav";
    EXPECT_EQ(resolveUserPath("kits/Rock/kick.wav"), user() / "kits" / "Rock" / "kick.wav");
    EXPECT_EQ(resolveUserPath(pathToGenericUtf8(elsewhere)), elsewhere);
    EXPECT_EQ(pathToUtf8(resolveUserPath("samples/caf\xC3\xA9.wav").filename()), "caf\xC3\xA9.wav");

    // Without a user folder a relative text names nothing, rather than a file below the
    // working directory; absolute texts still name their file.
    ScopedEnv noProfile("USERPROFILE", std::nullopt), noHome("HOME", std::nullopt);
    EXPECT_TRUE(resolveUserPath("kits/Rock/kick.wav").empty());
    EXPECT_EQ(resolveUserPath(pathToGenericUtf8(elsewhere)), elsewhere);
}

// Texts from files and projects may hold bytes that are no UTF-8. On Linux a name is bytes and
// they stay; Windows' names are UTF-16, where each ill-formed piece stands for U+FFFD, and the
// conversion never throws.
TEST_F(UserFolderTest, TextsThatAreNotUtf8BecomePathsWithoutThrowing)
{
    const std::string r = "\xEF\xBF\xBD";
    struct Case
    {
        std::string text, onWindows;
    };
    const std::vector<Case> cases = {
        {"samples/a\xFF.wav", "samples/a" + r + ".wav"},
        {"samples/\xC3", "samples/" + r},
        {"kits/\xED\xA0\x80/kit.json", "kits/" + r + r + r + "/kit.json"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        fs::path path;
        EXPECT_NO_THROW(path = utf8ToPath(c.text));
        EXPECT_EQ(pathToGenericUtf8(path), portable::kWindowsFileNames ? c.onWindows : c.text);
        std::vector<std::uint8_t> bytes;
        EXPECT_FALSE(readWholeFile(resolveUserPath(c.text), bytes, 100));
    }
}

TEST_F(UserFolderTest, PathsInsideTheUserFolderAreStoredRelative)
{
    fs::create_directories(user() / "kits" / "My Kit");
    fs::create_directories(profile_ / "Documents" / "PalvoroWJ-old");
    struct Case
    {
        const char* name;
        fs::path path;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"inside", user() / "kits" / "My Kit" / "kit.json", "kits/My Kit/kit.json"},
        {"inside, not yet existing", user() / "samples" / "new.wav", "samples/new.wav"},
        {"inside through ..", user() / "kits" / ".." / "samples" / "a.wav", "samples/a.wav"},
        {"outside", root_ / "elsewhere" / "snare.wav",
         pathToGenericUtf8(root_ / "elsewhere/snare.wav")},
        {"sibling folder", profile_ / "Documents" / "PalvoroWJ-old" / "a.wav",
         pathToGenericUtf8(profile_ / "Documents/PalvoroWJ-old/a.wav")},
        {"parent of the user folder", profile_ / "Documents" / "a.wav",
         pathToGenericUtf8(profile_ / "Documents/a.wav")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string stored = relativeToDocuments(c.path);
        EXPECT_EQ(stored, c.stored);
        // What is stored resolves back to the same file.
        EXPECT_EQ(fs::weakly_canonical(resolveUserPath(stored)), fs::weakly_canonical(c.path));
    }

    // A relative path names a file below the working directory, whether or not any part of it
    // exists yet; it must not come back as a text that resolves below the user folder.
    const fs::path work = root_ / "work";
    fs::create_directories(work / "samples");
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    const std::string missingPart = relativeToDocuments("kits/a.wav");
    const std::string existingPart = relativeToDocuments("samples/a.wav");
    fs::current_path(user());
    const std::string insideUser = relativeToDocuments("kits/a.wav");
    fs::current_path(previous);
    EXPECT_EQ(missingPart, pathToGenericUtf8(work / "kits/a.wav"));
    EXPECT_EQ(existingPart, pathToGenericUtf8(work / "samples/a.wav"));
    EXPECT_EQ(insideUser, "kits/a.wav");

    ScopedEnv noProfile("USERPROFILE", std::nullopt), noHome("HOME", std::nullopt);
    EXPECT_EQ(relativeToDocuments(user() / "kits" / "a.wav"),
              pathToGenericUtf8(user() / "kits/a.wav"));
}

TEST_F(UserFolderTest, WholeFilesReadUpToTheirCap)
{
    writeFile(root_ / "ten", "0123456789");
    writeFile(root_ / "eleven", "0123456789A");
    writeFile(root_ / "empty", "");
    struct Case
    {
        const char* name;
        fs::path path;
        bool ok;
        std::string bytes; // when ok
    };
    std::vector<Case> cases = {
        {"as large as the cap", root_ / "ten", true, "0123456789"},
        {"one byte over the cap", root_ / "eleven", false, ""},
        {"empty", root_ / "empty", true, ""},
        {"missing", root_ / "missing", false, ""},
        {"a directory", root_, false, ""},
        {"a device", portable::deviceFile(root_), false, ""},
    };
    // Opening a pipe for reading waits for a writer: it must be refused by its type instead.
    // (Windows' folders hold no pipes, and its links need a privilege.)
    ASSERT_EQ(portable::makeNamedPipe(root_ / "pipe"), portable::kHasNamedPipes);
    if (portable::kHasNamedPipes)
    {
        fs::create_symlink(root_ / "pipe", root_ / "link-to-pipe");
        fs::create_symlink(root_ / "ten", root_ / "link-to-ten");
        cases.push_back({"a named pipe", root_ / "pipe", false, ""});
        cases.push_back({"a link to a named pipe", root_ / "link-to-pipe", false, ""});
        cases.push_back({"a link to a file", root_ / "link-to-ten", true, "0123456789"});
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out = {'o', 'l', 'd'};
        EXPECT_EQ(readWholeFile(c.path, out, 10), c.ok);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.ok ? c.bytes : "old");
    }
}

TEST_F(UserFolderTest, FileThatShrinksWhileReadFails)
{
    // Cut by another program between its size and the read: no zero tail passes for its bytes.
    writeFile(root_ / "shrinks", std::string(100, 'x'));
    platform::RegularFileReader file(root_ / "shrinks");
    ASSERT_TRUE(file.isOpen());
    fs::resize_file(root_ / "shrinks", 60);
    std::vector<std::uint8_t> out = {1, 2, 3};
    EXPECT_FALSE(readWholeFile(file, out, 1000));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));

    platform::RegularFileReader whole(root_ / "shrinks");
    EXPECT_TRUE(readWholeFile(whole, out, 1000));
    EXPECT_EQ(out.size(), 60u);
}

TEST_F(UserFolderTest, WithoutAProfileNothingIsCreatedOrCopied)
{
    // A legacy folder exists, but no profile names a user folder; a relative user folder text
    // would otherwise land in the working directory.
    writeFile(root_ / "legacy" / "ui-size.txt", "1");
    const fs::path work = root_ / "work";
    fs::create_directories(work);
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    std::string messages;
    {
        ScopedEnv noProfile("USERPROFILE", std::nullopt), noHome("HOME", std::nullopt);
        messages += copyOnce();
        messages += copyOnce((root_ / "legacy").string(), "");
        messages += copyOnce((root_ / "legacy").string(), "Documents/PalvoroWJ");
    }
    fs::current_path(previous);
    EXPECT_EQ(messages, "");
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_FALSE(fs::exists(profile_ / "Documents"));
}

TEST_F(UserFolderTest, WithoutAnEarlierFolderOnlyTheMarkerIsWritten)
{
    for (bool legacyIsAFile : {false, true})
    {
        SCOPED_TRACE(legacyIsAFile ? "earlier name is a file" : "no earlier folder");
        fs::remove_all(profile_ / "Documents");
        if (legacyIsAFile)
            writeFile(legacy(), "not a folder");
        EXPECT_EQ(copyOnce(), "");
        EXPECT_EQ(tree(user()),
                  (std::map<std::string, std::string>{{kLegacyCopyMarkerName, kMarkerText}}));
    }
}

TEST_F(UserFolderTest, CopiesSettingsAndPresetsOnceWithoutOverwriting)
{
    writeFile(legacy() / "ui-size.txt", "legacy size");
    writeFile(legacy() / "update-settings.txt", "legacy settings");
    writeFile(legacy() / "update-cache.txt", "cache");
    writeFile(legacy() / "copy-samples.txt", "0");
    writeFile(legacy() / "kits" / "Rock" / "kit.json", "{}");
    writeFile(legacy() / "samples" / "kick.wav", "RIFF");
    writeFile(legacy() / "presets" / "Kick" / "A.palvoronqpreset", "A");
    writeFile(legacy() / "presets" / "B.palvoronqpreset", "B");
    fs::create_directories(legacy() / "presets" / "Empty");
    writeFile(user() / "ui-size.txt", "user size");

    EXPECT_EQ(copyOnce(), "");
    const std::map<std::string, std::string> expected = {
        {kLegacyCopyMarkerName, kMarkerText},       {"ui-size.txt", "user size"},
        {"update-settings.txt", "legacy settings"}, {"presets/Kick/A.palvoronqpreset", "A"},
        {"presets/B.palvoronqpreset", "B"},
    };
    EXPECT_EQ(tree(user()), expected);

    // Once the marker is there, new files in the earlier folder change nothing.
    writeFile(legacy() / "presets" / "C.palvoronqpreset", "C");
    writeFile(legacy() / "presets" / "B.palvoronqpreset", "B changed");
    EXPECT_EQ(copyOnce(), "");
    EXPECT_EQ(tree(user()), expected);

    // Without it the copy runs again, adding what is new and still overwriting nothing.
    fs::remove(marker());
    EXPECT_EQ(copyOnce(), "");
    auto again = expected;
    again["presets/C.palvoronqpreset"] = "C";
    EXPECT_EQ(tree(user()), again);
}

TEST_F(UserFolderTest, UncreatableUserFolderSkipsTheCopyAndTriesAgainLater)
{
    writeFile(root_ / "legacy" / "ui-size.txt", "legacy size");
    // A file where a parent folder of the user folder should be.
    writeFile(root_ / "blocked", "file");
    const std::string userText = (root_ / "blocked" / "PalvoroWJ").string();

    EXPECT_EQ(copyOnce((root_ / "legacy").string(), userText),
              "PalvoroWJ: legacy copy skipped, cannot create " + userText + "\n");
    EXPECT_TRUE(fs::is_regular_file(root_ / "blocked"));

    fs::remove(root_ / "blocked");
    EXPECT_EQ(copyOnce((root_ / "legacy").string(), userText), "");
    EXPECT_EQ(tree(root_ / "blocked" / "PalvoroWJ"),
              (std::map<std::string, std::string>{{kLegacyCopyMarkerName, kMarkerText},
                                                  {"ui-size.txt", "legacy size"}}));
}

TEST_F(UserFolderTest, SingleFailedFileIsReportedAndTheRestCopied)
{
    writeFile(legacy() / "ui-size.txt", "legacy size");
    writeFile(legacy() / "presets" / "Kick" / "A.palvoronqpreset", "A");
    writeFile(legacy() / "presets" / "B.palvoronqpreset", "B");
    // A file where the copy needs the folder "presets/Kick".
    writeFile(user() / "presets" / "Kick", "in the way");

    const std::string messages = copyOnce();
    const std::string source = (legacy() / "presets" / "Kick" / "A.palvoronqpreset").string();
    EXPECT_EQ(messages.rfind("PalvoroWJ: legacy copy failed for " + source + ": ", 0), 0u)
        << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1);
    EXPECT_EQ(tree(user()),
              (std::map<std::string, std::string>{{kLegacyCopyMarkerName, kMarkerText},
                                                  {"ui-size.txt", "legacy size"},
                                                  {"presets/Kick", "in the way"},
                                                  {"presets/B.palvoronqpreset", "B"}}));
}

// Runs out of file descriptors part-way down a deep presets tree, so that the walk itself
// reports an error.
TEST_F(UserFolderTest, FailedWalkIsReportedAndLeavesTheMarkerForTheNextStart)
{
    writeFile(legacy() / "ui-size.txt", "legacy size");
    fs::path deep = legacy() / "presets";
    for (int i = 0; i < 12; ++i)
        deep /= "d" + std::to_string(i);
    writeFile(deep / "Deep.palvoronqpreset", "deep");

    ::testing::internal::CaptureStderr();
    // Four descriptors free: enough to open the tree's first levels and to copy a file, not
    // enough to hold twelve levels open at once.
    const bool limited = portable::withFewFileDescriptors(
        4, [] { copyLegacyFolderOnce(legacyDocumentsFolder(), documentsFolder()); });
    const std::string messages = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(limited);

    EXPECT_NE(messages.find("PalvoroWJ: legacy copy failed for " + (legacy() / "presets").string() +
                            ": "),
              std::string::npos)
        << messages;
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(user() / "presets" / "d0" / "d1" / "d2" / "d3" / "d4" / "d5" / "d6" /
                            "d7" / "d8" / "d9" / "d10" / "d11" / "Deep.palvoronqpreset"));

    // The next start walks the whole tree and completes.
    EXPECT_EQ(copyOnce(), "");
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(readText(user() / "ui-size.txt"), "legacy size");
    EXPECT_EQ(readText(user() / fs::relative(deep, legacy()) / "Deep.palvoronqpreset"), "deep");
}
