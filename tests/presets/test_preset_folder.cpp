// The presets folder and its page functions: names that may and may not reach the file system,
// the category listing, load, save and delete by name, and the page's arguments, through a
// browser host without a browser.
#include "support/preset_fixtures.h"

#include "core/UserFolder.h"
#include "presets/FactoryPresets.h"
#include "presets/PresetBindings.h"
#include "presets/PresetFormat.h"

#include "webbridge/HeadlessWebview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace PalvoroNQ;
using namespace presettest;
using webbridge::HeadlessWebview;
using webbridge::json;

namespace
{

// Exercises the presets folder in two ways: straight through the controller's PresetBindings, and
// as the page does, by posting JSON requests and reading the reply back. The fixture gives a test
// a scratch profile, a wired controller and a headless page, and binds the page's functions on the
// first request. What a test then checks is the answer, the controller's loaded preset name and
// the files on disk. Tests of refused or failed work compare a treeOf snapshot taken before with
// one taken after, so that a stray write or delete shows up whatever the answer said.
std::string presetTextOf()
{
    // A header and one id=value line: files that must stay out of the listing get real preset
    // content, so that their names are the reason they are left out.
    return std::string(kPresetHeader) + "\n105=0.5\n";
}

class PresetFolderTest : public ::testing::Test
{
  protected:
    PresetBindings& presets() { return wiring.controller->presetBindings(); }

    // The page calls `method` with `params` (a JSON text, or none); the reply's value.
    std::optional<json> call(const std::string& method, const char* params)
    {
        // Binding waits for the first request. TheFourFunctionsAreBoundInOrder calls Bind itself
        // and never comes here, which is why it can count exactly four stubs.
        if (!bound)
        {
            presets().Bind(&page);
            bound = true;
        }
        // Drops what earlier requests recorded. Without it replies.front() would be an old answer,
        // and the fixed id 1 could not tell the two apart.
        page.clear();
        // The method and the parameters are pasted in as they are, so `params` must already be
        // valid JSON. A null pointer leaves the "params" key out altogether, which is a different
        // request from "[]".
        std::string request = "{\"id\":1,\"method\":\"" + method + "\"";
        if (params != nullptr)
            request += std::string(",\"params\":") + params;
        page.postPageMessage(request + "}");
        // A request that was not answered gives nullopt. That equals neither json(true) nor
        // json(false), so an expectation on the result fails instead of passing by accident.
        const std::vector<std::string> replies = page.texts(HeadlessWebview::Op::EvalJS);
        if (replies.empty())
            return std::nullopt;
        const std::string& script = replies.front();
        // Nine is the length of ".resolve(", so `open` stands on the first character of the value.
        // The end is searched from the back, so that the same characters inside a string value do
        // not cut it short: from ".resolve(true); delete" the slice is "true".
        const std::size_t open = script.find(".resolve(") + 9;
        const std::size_t close = script.rfind("); delete");
        return json::parse(script.substr(open, close - open));
    }

    // Members are built in this order and destroyed in reverse: the profile is in place before the
    // controller is made and outlives it, and the page goes first.
    ScratchProfile profile;
    Wiring wiring;
    HeadlessWebview page;
    bool bound = false;
};

TEST_F(PresetFolderTest, TheFourFunctionsAreBoundInOrder)
{
    presets().Bind(&page);
    const std::vector<std::string> stubs = page.texts(HeadlessWebview::Op::AddInitScript);
    const char* const names[] = {"listPresetsByCategory", "loadPresetByName", "savePresetByName",
                                 "deletePresetByName"};
    // An ASSERT, because the loop below indexes four stubs.
    ASSERT_EQ(stubs.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NE(stubs[i].find(std::string("var name = '") + names[i] + "'"), std::string::npos);
    EXPECT_EQ(PresetBindings::presetsFolder(), profile.presets().string());
}

TEST_F(PresetFolderTest, AFreshProfileListsTheFactoryCategories)
{
    // The listing has no use for arguments, and being sent some does not make it fail.
    const std::optional<json> listing = call("listPresetsByCategory", "[1, 2]");
    ASSERT_TRUE(listing);
    // The order is part of the check: "Sub + Click" comes last in Kick here, although
    // factoryPresets() has it first. With no preset directly in the folder there is no top-level
    // entry either.
    const json expected = json::parse(R"([
        {"category": "Kick", "presets": ["Click Only", "Deep Sub", "Drum Gate", "Replace",
                                         "Sub + Click"], "topLevel": false},
        {"category": "Snare", "presets": ["Crack", "Drum Gate", "Fat Body"], "topLevel": false},
        {"category": "Toms", "presets": ["Drum Gate", "Tone Reinforce"], "topLevel": false},
        {"category": "Utility", "presets": ["MIDI Only"], "topLevel": false}])");
    EXPECT_EQ(*listing, expected);
}

TEST_F(PresetFolderTest, SavedPresetsAreListedWhereTheirNamesPutThem)
{
    // A plain name lands in the folder itself and one with a slash in a sub-folder. "New/Deep/X"
    // needs two folders that do not exist yet, which the save has to create.
    ASSERT_TRUE(presets().savePreset("My Kick"));
    ASSERT_TRUE(presets().savePreset("Zed"));
    ASSERT_TRUE(presets().savePreset("apple"));
    ASSERT_TRUE(presets().savePreset("Kick/My Kick"));
    ASSERT_TRUE(presets().savePreset("Custom/Sub"));
    ASSERT_TRUE(presets().savePreset("New/Deep/X"));
    EXPECT_TRUE(fs::is_directory(profile.presets() / "New" / "Deep"));
    writeText(profile.presets() / "Notes" / "readme.txt", "not a preset");
    // The last extension of this name is ".tmp-1", so it is no preset even though the preset
    // extension occurs in it.
    writeText(profile.presets() / "Kick" / ("Half" + std::string(kPresetExtension) + ".tmp-1"),
              "left by a crash");
    // Names the page could neither load nor delete (which Windows' folders cannot hold).
    if (!portable::kWindowsFileNames)
    {
        // The bytes 0xFF and 0xFE never occur in valid UTF-8, so these names could not travel to
        // the page as JSON text. One stands in a file name and the other in a folder name.
        writeText(profile.presets() / ("bad\xff" + std::string(kPresetExtension)), presetTextOf());
        writeText(profile.presets() / "Bad\xfe" / ("x" + std::string(kPresetExtension)),
                  presetTextOf());
        // Blank, dot between blanks, backslash and control characters: each stem is tried both in
        // the folder itself and inside a category, as the two levels are listed separately.
        for (const char* stem : {" ", " . ", "a\\b", "line\nfeed", "tab\tbed"})
        {
            const std::string file = stem + std::string(kPresetExtension);
            writeText(profile.presets() / file, presetTextOf());
            writeText(profile.presets() / "Kick" / file, presetTextOf());
        }
        writeText(profile.presets() / " " / ("x" + std::string(kPresetExtension)), presetTextOf());
        writeText(profile.presets() / "a\\b" / ("x" + std::string(kPresetExtension)),
                  presetTextOf());
    }

    const std::vector<PresetCategory> listing = presets().listPresets();
    std::vector<std::string> categories;
    for (const PresetCategory& c : listing)
        categories.push_back(c.category);
    // "Custom" stands here twice: first for the presets directly in the folder, then for the
    // sub-folder of that name. Notes and New are absent because neither directly holds a preset,
    // as X lies one level further down.
    EXPECT_EQ(categories,
              (std::vector<std::string>{"Custom", "Custom", "Kick", "Snare", "Toms", "Utility"}));
    // Names sort by byte value, not alphabetically: 'Z' (0x5A) comes before 'a' (0x61), so "Zed"
    // precedes "apple".
    EXPECT_EQ(listing[0].presets, (std::vector<std::string>{"My Kick", "Zed", "apple"}));
    EXPECT_EQ(listing[1].presets, (std::vector<std::string>{"Sub"}));
    EXPECT_EQ(listing[2].presets, (std::vector<std::string>{"Click Only", "Deep Sub", "Drum Gate",
                                                            "My Kick", "Replace", "Sub + Click"}));
    const std::vector<std::string> names = presetNames(listing);
    // Flattened names can be passed back to loadPreset: top-level ones carry no category, so the
    // three of them fill places 0 to 2 and "Custom/Sub" follows at 3.
    EXPECT_EQ(names[0], "My Kick");
    EXPECT_EQ(names[3], "Custom/Sub");
    for (const std::string& name : names)
        EXPECT_TRUE(isValidPresetName(name)) << name;

    // The page tells the folder's own presets from the sub-folder called "Custom".
    const std::optional<json> page = call("listPresetsByCategory", nullptr);
    // Checks the reply and its size before the entries are indexed; six is the same count as in
    // the direct listing above.
    ASSERT_TRUE(page && page->size() == 6);
    EXPECT_EQ((*page)[0], json::parse(R"({"category": "Custom", "presets": ["My Kick", "Zed",
                                         "apple"], "topLevel": true})"));
    EXPECT_EQ((*page)[1], json::parse(R"({"category": "Custom", "presets": ["Sub"],
                                         "topLevel": false})"));
    EXPECT_EQ(call("loadPresetByName", R"(["Custom/Sub"])"), json(true));
    EXPECT_EQ(wiring.controller->loadedPresetName, "Custom/Sub");

    // Two levels deep is not listed but loads.
    EXPECT_TRUE(presets().loadPreset("New/Deep/X"));
    EXPECT_EQ(wiring.controller->loadedPresetName, "New/Deep/X");
}

TEST_F(PresetFolderTest, LoadSaveAndDeleteByName)
{
    PalvoroNQController& c = *wiring.controller;
    EXPECT_EQ(call("savePresetByName", R"(["Kick/Mine"])"), json(true));
    EXPECT_EQ(c.loadedPresetName, "Kick/Mine");
    // The value is 0.5 at the second save and 0.0 before the load. Reading 0.5 afterwards
    // therefore proves that it came from the file, and from the replaced one. 0.5 survives the
    // trip through text exactly, so EXPECT_EQ is enough.
    c.setParamNormalized(ParamIds::kDetectHp, 0.5);
    EXPECT_EQ(call("savePresetByName", R"(["Kick/Mine"])"), json(true)); // replaced, no question
    c.setParamNormalized(ParamIds::kDetectHp, 0.0);
    EXPECT_EQ(call("loadPresetByName", R"(["Kick/Mine"])"), json(true));
    EXPECT_EQ(c.getParamNormalized(ParamIds::kDetectHp), 0.5);
    EXPECT_EQ(call("loadPresetByName", R"(["Kick/None"])"), json(false));

    EXPECT_EQ(call("deletePresetByName", R"(["Kick/None"])"), json(false));
    // Deleting some other preset leaves the loaded name alone; deleting the loaded one, below,
    // clears both the name and the snapshot that goes with it.
    EXPECT_EQ(call("deletePresetByName", R"(["Kick/Sub + Click"])"), json(true));
    EXPECT_EQ(c.loadedPresetName, "Kick/Mine");
    EXPECT_EQ(call("deletePresetByName", R"(["Kick/Mine"])"), json(true));
    EXPECT_TRUE(c.loadedPresetName.empty());
    EXPECT_TRUE(c.presetSnapshot.empty());
    EXPECT_TRUE(fs::is_directory(profile.presets() / "Kick"));
    EXPECT_FALSE(fs::exists(profile.presets() / "Kick" / ("Mine" + std::string(kPresetExtension))));

    // A folder under a preset's file name is no preset: the page can make one (by saving a
    // preset inside it), and deleting that name must leave it.
    EXPECT_EQ(call("savePresetByName", R"(["Old.palvoronqpreset/x"])"), json(true));
    // With x gone the folder is empty, and a plain fs::remove deletes an empty directory as
    // readily as a file. Deleting "Old" leads to this very path, so it has to answer false and
    // leave the directory standing.
    EXPECT_EQ(call("deletePresetByName", R"(["Old.palvoronqpreset/x"])"), json(true));
    EXPECT_EQ(call("deletePresetByName", R"(["Old"])"), json(false));
    EXPECT_TRUE(fs::is_directory(profile.presets() / ("Old" + std::string(kPresetExtension))));
}

TEST_F(PresetFolderTest, ArgumentsThatAreNoNameAnswerFalseAndTouchNothing)
{
    // No parameters, an empty list, a number, an object, null, a list holding null and a nested
    // list: the name must be a string in the first place of an array.
    for (const char* method : {"loadPresetByName", "savePresetByName", "deletePresetByName"})
        for (const char* params : {static_cast<const char*>(nullptr), "[]", "[42]", "{}", "null",
                                   "[null]", "[[\"Kick/Replace\"]]"})
        {
            EXPECT_EQ(call(method, params), json(false))
                << method << " " << (params ? params : "none");
            // Not even the folder may appear: the arguments are checked before anything creates it
            // or installs the factory presets.
            EXPECT_FALSE(fs::exists(profile.presets())) << method;
        }
}

// A user folder and a preset named outside ASCII: saved under the exact names, listed, loaded and
// deleted by them (on Windows every name reaches the system as UTF-16).
TEST_F(PresetFolderTest, NamesOutsideAsciiRoundTripInAUserFolderOutsideAscii)
{
    // Moves the profile to a folder below the scratch one whose own name is outside ASCII, so that
    // the base path and the preset name are both put to the test.
    ProfileOverride wide(profile.root /
                         PalvoroNQ::utf8ToPath("prof\xC3\xADl \xE4\xBD\x8E\xE9\x9F\xB3"));
    const std::string name = "Kicks \xC3\xBC/Bass drum \xE4\xBD\x8E\xE9\x9F\xB3";
    ASSERT_TRUE(presets().savePreset(name));
    const fs::path file =
        wide.folder / "Documents" / "PalvoroWJ" / "presets" /
        PalvoroNQ::utf8ToPath("Kicks \xC3\xBC") /
        PalvoroNQ::utf8ToPath("Bass drum \xE4\xBD\x8E\xE9\x9F\xB3" + std::string(kPresetExtension));
    EXPECT_TRUE(fs::is_regular_file(file));
    const std::vector<std::string> names = presetNames(presets().listPresets());
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    // Saving has already set this name, so it is emptied to show that the load sets it again.
    wiring.controller->loadedPresetName.clear();
    EXPECT_TRUE(presets().loadPreset(name));
    EXPECT_EQ(wiring.controller->loadedPresetName, name);
    EXPECT_TRUE(presets().deletePreset(name));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(PresetFolderTest, NamesThatWouldLeaveTheFolderOrBeCutAreRefusedEverywhere)
{
    // The lengths given with the "\0" entries keep the NUL in the string: std::string("x\0", 2)
    // has two characters, where a C string would end after "x". "a\x01" and "b" are separate
    // literals because \x takes all hex digits that follow, and "\x01b" would be one character.
    std::vector<std::string> refused = {"",
                                        "/a",
                                        "a/",
                                        "a//b",
                                        "a\\b",
                                        "..",
                                        ".",
                                        "a/./b",
                                        "a/ . /b",
                                        " . ",
                                        "a/../b",
                                        "../x",
                                        "../../Documents/PalvoroWJ/ui-size",
                                        std::string("x\0", 2),
                                        std::string("..\0", 3),
                                        std::string("Kick\0", 5),
                                        std::string(".factory-presets\0", 17),
                                        "a\x01"
                                        "b",
                                        "a\x7f",
                                        "Kick/Replace\n",
                                        "/etc/passwd"};
    // What Windows reads as a drive, a stream of another file or a device, or cuts short.
    const std::vector<std::string> windowsOnly = {
        "C:/x",    "C:x",     "a:b",     "nul", "Kick/con", "CON", "aux/x", "Kick/com1", "LPT9",
        "nul.txt", "Kick./x", "Kick /x", "a|b", "a?b",      "a*b", "a<b",   "a\"b"};
    // Elsewhere these are ordinary file names, so they count as refused only where the system
    // gives them a meaning.
    if (portable::kWindowsFileNames)
        refused.insert(refused.end(), windowsOnly.begin(), windowsOnly.end());
    for (const std::string& name : refused)
        EXPECT_FALSE(isValidPresetName(name)) << name;

    presets().listPresets(); // the folder and the factory presets are there
    // Files with the preset extension outside the folder, so that the snapshot would show one of
    // them overwritten or deleted.
    writeText(profile.documents() / "ui-size.palvoronqpreset", "outside");
    writeText(profile.root / "x.palvoronqpreset", "outside");
    // Taken after listPresets(), because the first use creates files of its own and would make the
    // trees differ.
    const auto before = treeOf(profile.root);
    for (const std::string& name : refused)
    {
        // Going through dump() escapes quotes, backslashes, control characters and the NUL, so the
        // name reaches the page function whole.
        const std::string page = json::array({name}).dump();
        EXPECT_EQ(call("savePresetByName", page.c_str()), json(false)) << name;
        EXPECT_EQ(call("loadPresetByName", page.c_str()), json(false)) << name;
        EXPECT_EQ(call("deletePresetByName", page.c_str()), json(false)) << name;
    }
    EXPECT_EQ(treeOf(profile.root), before);

    // Elsewhere a drive letter means nothing: the name stays inside the folder.
    if (!portable::kWindowsFileNames)
    {
        EXPECT_TRUE(isValidPresetName("C:/x"));
        EXPECT_TRUE(presets().savePreset("C:/x"));
        EXPECT_TRUE(fs::exists(profile.presets() / "C:" / ("x" + std::string(kPresetExtension))));
    }
}

TEST_F(PresetFolderTest, WithoutAUserFolderEverythingAnswersFalse)
{
    // With both variables empty there is no user folder. The answer must then be an empty path,
    // false or an empty list, not some other directory.
    const portable::ScopedEnv noProfile("USERPROFILE", ""), noHome("HOME", "");
    EXPECT_EQ(PresetBindings::presetsFolder(), "");
    EXPECT_TRUE(presets().listPresets().empty());
    EXPECT_FALSE(presets().savePreset("x"));
    EXPECT_FALSE(presets().loadPreset("Kick/Replace"));
    EXPECT_FALSE(presets().deletePreset("Kick/Replace"));
}

TEST_F(PresetFolderTest, ASaveThatFailsPartWayLeavesTheOldFileByteForByte)
{
    ASSERT_TRUE(presets().savePreset("Kick/Mine"));
    const auto before = treeOf(profile.presets());
    // Changes the settings so that the second save would write a different text; a save that
    // slipped through would show in the tree.
    wiring.controller->setParamNormalized(ParamIds::kDetectHp, 0.5);
    // 256 bytes cannot hold a preset: even at four bytes a line, 129 parameter lines make 516. The
    // write starts and then fails, and the child's answer comes back as text.
    const std::string said = portable::inChildWithFileSizeLimit(
        256, [&] { return presets().savePreset("Kick/Mine") ? "saved" : "refused"; });
    EXPECT_EQ(said, "refused");
    EXPECT_EQ(treeOf(profile.presets()), before);
}

// Windows' form: the preset is held open by another program, so that it cannot be replaced.
TEST_F(PresetFolderTest, ASaveOverAPresetHeldOpenAnswersFalseAndLeavesIt)
{
    ASSERT_TRUE(presets().savePreset("Kick/Mine"));
    const auto before = treeOf(profile.presets());
    wiring.controller->setParamNormalized(ParamIds::kDetectHp, 0.5);
    {
        // The inner scope ends `other` before treeOf reads the files again below.
        portable::HeldOpen other(profile.presets() / "Kick" /
                                 ("Mine" + std::string(kPresetExtension)));
        if (!other.held())
            GTEST_SKIP() << "files are never held open against a rename here";
        EXPECT_FALSE(presets().savePreset("Kick/Mine"));
    }
    EXPECT_EQ(treeOf(profile.presets()), before);
}

} // namespace
