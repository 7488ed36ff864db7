// The preset text format's pieces and the factory presets' installation: numbers and ids as
// the files hold them whatever the locale, kit-line references, the replace-by-rename writer,
// the marker generations.
#include "support/preset_fixtures.h"

#include "kit/Sha256.h"
#include "model/ParamTable.h"
#include "platform/Files.h"
#include "presets/FactoryPresets.h"
#include "presets/PresetFolder.h"
#include "presets/PresetFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <sstream>

using namespace PalvoroNQ;
using namespace presettest;

namespace
{

// Covers the format from its smallest pieces up to the installation built on them: text to number
// and id, the parameter order, kit references, the file writer and then the factory presets. Tests
// that touch files make their own ScratchProfile and judge by file texts or treeOf snapshots, so a
// leftover temporary file counts as a failure. The installation tests turn on two pieces of state:
// the marker file, which holds the version already installed, and the caller's factoryChecked
// flag, which keeps the check from running again.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PresetNumbers, ValuesAreWrittenWithNineDigitsAndReadAsStrtodDoes)
{
    // Nine significant digits with trailing zeros dropped: 1/3 becomes 0.333333333, and 1.0
    // becomes "1" without a point.
    EXPECT_EQ(formatPresetValue(0.5), "0.5");
    EXPECT_EQ(formatPresetValue(1.0 / 3.0), "0.333333333");
    EXPECT_EQ(formatPresetValue(1.0), "1");
    EXPECT_EQ(formatPresetValue(0.0), "0");
    EXPECT_EQ(formatPresetValue(1e-05), "1e-05");

    struct Case
    {
        const char* text;
        double value;
    };
    // As with strtod, leading white space is skipped and the longest number at the start counts:
    // "0.5abc" gives 0.5, and "abc", which has none, gives 0.0. Nothing is clamped here, as "-2"
    // shows, so a range has to be kept by whoever uses the value.
    const Case cases[] = {{"0.5", 0.5}, {" 0.5", 0.5},    {"0.5abc", 0.5},
                          {"", 0.0},    {"abc", 0.0},     {"-2", -2.0},
                          {"1.5", 1.5}, {"1e-05", 1e-05}, {"\t0.25", 0.25}};
    for (const Case& c : cases)
        EXPECT_EQ(parsePresetValue(c.text), c.value) << "'" << c.text << "'";
    // Overflow and "nan" come through as infinity and NaN, not as an error or zero.
    EXPECT_TRUE(std::isinf(parsePresetValue("1e999")));
    EXPECT_TRUE(std::isnan(parsePresetValue("nan")));

    // The forms not every system's strtod reads, read alike on all of them.
    const Case special[] = {{"0x1p-2", 0.25},    {"-0x10", -16.0},    {"0x", 0.0},
                            {" +0X1.8", 1.5},    {"0x1p-99999", 0.0}, {"0xg", 0.0},
                            {"-inf", -kInf},     {"INFINITY", kInf},  {"\tinfx", kInf},
                            {"0x1p99999", kInf}, {"+in", 0.0},        {"na", 0.0}};
    for (const Case& c : special)
        EXPECT_EQ(parsePresetValue(c.text), c.value) << "'" << c.text << "'";
    // NaN is not equal even to itself, so these cannot go in the table above, which compares with
    // EXPECT_EQ.
    for (const char* text : {" -nan", "NaN", "nan(123)", "+nanx"})
        EXPECT_TRUE(std::isnan(parsePresetValue(text))) << text;
}

TEST(PresetNumbers, IdsAreDigitsOnlyAndNeverWrap)
{
    struct Case
    {
        const char* text;
        // Empty means the text was rejected, which keeps it apart from any id that could be read,
        // 0 included.
        std::optional<ParamID> id;
    };
    // 4294967295 is 2^32 - 1, the largest 32-bit id. 4294967396 is 2^32 + 100 and would wrap to
    // 100, which is a real preset parameter, so a wrapped id would set the wrong value. Leading
    // zeros are fine, but signs, blanks and exponents are not.
    const Case cases[] = {
        {"105", 105},
        {"0105", 105},
        {"4294967295", 4294967295u},
        {"4294967396", {}},
        {"99999999999999999999", {}},
        {"-1", {}},
        {"+105", {}},
        {" 105", {}},
        {"105 ", {}},
        {"", {}},
        {"1e2", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsePresetId(c.text), c.id) << "'" << c.text << "'";
}

// A host may install a global locale that groups digits and writes a decimal comma.
struct CommaNumbers : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character with the value 3, not the digit: groups of three, so that 1000 would be
    // written "1.000".
    std::string do_grouping() const override { return "\3"; }
};

TEST(PresetNumbers, AHostLocaleChangesNothingInTheFile)
{
    std::ostringstream plain;
    writePresetToStream(plain, NqSettings{});
    // The new locale takes ownership of the facet, so nothing deletes it here.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    // A stream takes the global locale when it is constructed, so this one must be made after the
    // switch and `plain` before it.
    std::ostringstream localised;
    writePresetToStream(localised, NqSettings{});
    // Put back before the expectations, so that neither their output nor later tests run under the
    // comma locale.
    std::locale::global(previous);
    EXPECT_EQ(localised.str(), plain.str());
    // Makes sure the text holds an id long enough to be grouped; without one the comparison above
    // would say nothing about digit grouping.
    EXPECT_NE(plain.str().find("\n1000=1\n"), std::string::npos);
}

TEST(PresetParams, TheFixedOrderLeavesOutBypassListenAndTheSolos)
{
    const auto& ids = presetParamIds();
    // The order is fixed, not numeric: the list ends with 405, although ids such as 1215 come
    // earlier.
    EXPECT_EQ(ids.front(), 100u);
    EXPECT_EQ(ids.back(), 405u);
    for (const ParamID id : {1u, 2u, 3u, 1014u, 1078u, 1142u, 1206u})
        EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << id;

    // The format version chooses how many parameters are written: 123 lines for version 1, ending
    // with id 1215, and 129 for version 2, six more.
    std::ostringstream v1, v2;
    writePresetParams(1, v1, NqSettings{});
    writePresetParams(2, v2, NqSettings{});
    EXPECT_EQ(lines(v1.str()).size(), 123u);
    EXPECT_EQ(lines(v1.str()).back().rfind("1215=", 0), 0u);
    EXPECT_EQ(lines(v2.str()).size(), 129u);
}

TEST(KitLineReferences, AReferenceNamesAKitOnlyWhereItCanBeOne)
{
    ScratchProfile profile;
    // The only two files that exist for the cases below; the other paths in the table name nothing
    // on disk.
    writeText(profile.documents() / "kits" / "picked.txt", "{}");
    writeText(profile.documents() / "samples" / "odd", "a file");

    struct Case
    {
        const char* name;
        const char* reference;
        bool isKit;
        const char* kitPath;
        const char* layer;
    };
    // A '#' splits the reference where the part before it can be a kit: it ends in kit.json in any
    // case of letters, whether or not the file exists, or it is an existing file. In
    // "kits/A#B/kit.json#Kick" the first '#' leaves "kits/A", which is neither, so the second one
    // counts. In "kits/x/KIT.JSON#Snare#2" the first fits, and the layer keeps its own '#'.
    const Case cases[] = {
        {"sample with a '#'", "samples/Tom C#2.wav", false, "", ""},
        {"kit", "kits/Funk/kit.json#Kick", true, "kits/Funk/kit.json", "Kick"},
        {"kit in a folder with '#'", "kits/A#B/kit.json#Kick", true, "kits/A#B/kit.json", "Kick"},
        {"kit file in capitals", "kits/x/KIT.JSON#Snare#2", true, "kits/x/KIT.JSON", "Snare#2"},
        {"picked JSON file of another name", "kits/picked.txt#L", true, "kits/picked.txt", "L"},
        {"existing file before the '#'", "samples/odd#2.wav", true, "samples/odd", "2.wav"},
        {"missing file before the '#'", "kits/gone.txt#L", false, "", ""},
        {"no '#'", "samples/kick.wav", false, "", ""},
        {"absolute sample", "/data/hits/snare#3.wav", false, "", ""},
    };
    for (const Case& c : cases)
    {
        const KitReference r = splitKitReference(c.reference);
        EXPECT_EQ(r.isKit, c.isKit) << c.name;
        EXPECT_EQ(r.kitPath, c.kitPath) << c.name;
        EXPECT_EQ(r.layerName, c.layer) << c.name;
    }
    // The digest follows the last '|', so a layer name may contain that character: "Hat|Open"
    // stays whole and "abc" is the digest.
    const KitLineValue value = splitKitLineValue("kits/K/kit.json#Hat|Open|abc");
    EXPECT_EQ(value.reference, "kits/K/kit.json#Hat|Open");
    EXPECT_EQ(value.digest, "abc");
    EXPECT_EQ(splitKitLineValue("samples/a.wav").digest, "");
}

TEST(KitLineReferences, AMovedKitIsFoundByTheDigestOfItsFile)
{
    ScratchProfile profile;
    const fs::path kit = writeFixtureKit(profile.documents() / "kits" / "Moved", {"Snare"});
    // A second kit, so that the search has to choose by digest and cannot pass by returning
    // whatever it meets first.
    writeFixtureKit(profile.documents() / "kits" / "Other", {"Kick"});
    std::string digest;
    std::uint64_t size = 0;
    ASSERT_TRUE(hashFile(kit, digest, size));
    EXPECT_EQ(findKitFileByDigest(digest), kit);
    EXPECT_EQ(findKitFileByDigest(std::string(64, '0')), fs::path());
    EXPECT_EQ(findKitFileByDigest(""), fs::path());

    // Kit files are read up to 16 MiB, so a larger file is never hashed for a match.
    const auto sized = [&](const std::string& name, std::size_t bytes)
    {
        const fs::path path = profile.documents() / "kits" / name / "kit.json";
        // Blanks are no kit, yet the file is still found below: the search compares the file's
        // bytes and does not need them to parse.
        writeText(path, std::string(bytes, ' '));
        std::string d;
        std::uint64_t n = 0;
        EXPECT_TRUE(hashFile(path, d, n));
        return std::pair{path, d};
    };
    // 16u << 20 is 16,777,216 bytes, the largest size still matched. One byte more, below, and the
    // file is passed over although its digest is right.
    const auto [largest, largestDigest] = sized("Largest", 16u << 20);
    EXPECT_EQ(findKitFileByDigest(largestDigest), largest);
    const auto [tooLarge, tooLargeDigest] = sized("TooLarge", (16u << 20) + 1);
    EXPECT_EQ(findKitFileByDigest(tooLargeDigest), fs::path());
}

TEST(ReplaceFile, ANewFileReplacesTheOldOneAndALinkIsReplacedNotWrittenThrough)
{
    ScratchProfile profile;
    const fs::path target = profile.root / "a.palvoronqpreset";
    writeText(target, "old");
    ASSERT_TRUE(platform::replaceFile(target, "new"));
    EXPECT_EQ(fileText(target), "new");

    // Links at the target and at the temporary names earlier writers used: every file they
    // point to stays as it was, and the target becomes a file of its own.
    const fs::path elsewhere = profile.root / "elsewhere.txt";
    writeText(elsewhere, "keep me");
    const fs::path link = profile.root / "link.palvoronqpreset";
    // Writing through the link would change elsewhere.txt; a rename puts the new file in the
    // link's own place.
    fs::create_symlink(elsewhere, link);
    // A predictable temporary name: if the writer opened it, the link there would lead the text
    // into elsewhere.txt.
    const fs::path pidName =
        profile.root / ("link.palvoronqpreset.tmp-" + std::to_string(portable::processId()));
    fs::create_symlink(elsewhere, pidName);
    ASSERT_TRUE(platform::replaceFile(link, "preset"));
    EXPECT_EQ(fileText(elsewhere), "keep me");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(fileText(link), "preset");
    // The link is still in place, so the writer neither used nor removed that name.
    EXPECT_TRUE(fs::is_symlink(pidName));

    // Missing parent folders are not created here; the caller must have made them.
    EXPECT_FALSE(platform::replaceFile(profile.root / "missing" / "x.palvoronqpreset", "x"));
    // Sixteen characters stand in for the varying end of a temporary name. Its extension must
    // differ from the preset's, or a leftover would be listed as a preset. It must share the
    // target's folder, because a rename does not work across file systems.
    fs::path temporary = platform::temporaryPrefixFor(target);
    temporary += "0123456789abcdef";
    EXPECT_NE(temporary.extension(), kPresetExtension);
    EXPECT_EQ(temporary.parent_path(), target.parent_path());
}

// Runs `work` in a child process whose files may grow to `limit` bytes at most (the tests may
// run as root, whom permissions do not stop); its exit status is work's result.
bool inChildWithFileLimit(std::uint64_t limit, const std::function<bool()>& work)
{
    // The result crosses the process boundary as text, and anything other than "1" counts as
    // failure.
    return portable::inChildWithFileSizeLimit(limit, [&] { return work() ? "1" : "0"; }) == "1";
}

TEST(ReplaceFile, AWriteThatFailsPartWayLeavesTheOldFileAndNoTemporaryFile)
{
    ScratchProfile profile;
    const fs::path target = profile.root / "Kick" / "Mine.palvoronqpreset";
    writeText(target, "the preset as it was\n");
    const auto before = treeOf(profile.root);
    // The new text is 4096 bytes against a limit of 64, so the write breaks off part way.
    // Comparing the whole tree checks the old file and looks for a leftover temporary one at once.
    EXPECT_FALSE(inChildWithFileLimit(
        64, [&] { return platform::replaceFile(target, std::string(4096, 'x')); }));
    EXPECT_EQ(treeOf(profile.root), before);
}

// ---- Factory presets --------------------------------------------------------------------------

TEST(FactoryPresets, ElevenPresetsInListOrderTheDrumGatesSinceVersionTwo)
{
    const std::vector<FactoryPreset> presets = factoryPresets();
    ASSERT_EQ(presets.size(), 11u);
    const char* const expected[][2] = {
        {"Kick", "Sub + Click"},    {"Kick", "Click Only"},   {"Kick", "Deep Sub"},
        {"Kick", "Replace"},        {"Snare", "Crack"},       {"Snare", "Fat Body"},
        {"Toms", "Tone Reinforce"}, {"Utility", "MIDI Only"}, {"Kick", "Drum Gate"},
        {"Snare", "Drum Gate"},     {"Toms", "Drum Gate"}};
    for (std::size_t i = 0; i < presets.size(); ++i)
    {
        EXPECT_STREQ(presets[i].category, expected[i][0]);
        EXPECT_STREQ(presets[i].name, expected[i][1]);
        // Places 0 to 7 date from version 1 and 8 to 10 from version 2. The installer compares
        // this number with the marker, so a preset given too low a number would not reach folders
        // already marked with that version.
        EXPECT_EQ(presets[i].sinceVersion, i >= 8 ? 2 : 1) << i;
    }
}

TEST(FactoryPresets, TheInstalledFileOfSubPlusClick)
{
    ScratchProfile profile;
    // The second argument is the version already installed; 0 means none, so all presets are
    // written.
    installFactoryPresets(profile.presets(), 0);
    const std::string text = fileText(profile.presets() / "Kick" / "Sub + Click.palvoronqpreset");
    const std::vector<std::string> all = lines(text);
    // One header line and the 129 parameter lines of version 2.
    ASSERT_EQ(all.size(), 130u);
    EXPECT_EQ(all.front(), "# PalvoroNQ preset");
    // The line breaks on both sides pin the whole line: a longer id ending in 105, or a value with
    // more digits, would not match.
    EXPECT_NE(text.find("\n105=0.0880456295\n"), std::string::npos);
    EXPECT_NE(text.find("\n106=0.207351167\n"), std::string::npos);
    EXPECT_EQ(text.find("kit."), std::string::npos);
    EXPECT_EQ(all.back().rfind("405=", 0), 0u);
    EXPECT_EQ(fileText(profile.presets() / kFactoryPresetMarker), "2\n");
}

std::vector<std::string> presetFilesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    // Paths are relative to the folder, with the category in front. The extension test drops the
    // marker and the category folders.
    for (const auto& [path, text] : treeOf(folder))
        if (fs::path(path).extension() == kPresetExtension)
            names.push_back(path);
    return names;
}

TEST(FactoryPresets, TheMarkerDecidesWhatIsInstalledOncePerCheck)
{
    const std::string changed = "# changed by the user\n105=1\n";
    struct Case
    {
        const char* name;
        // No value means that the marker file is absent, which is a different case from one with
        // unusable content.
        std::optional<std::string> marker;
        bool restoresVersionOne; // the deleted "Kick/Deep Sub"
        bool restoresVersionTwo; // the deleted "Snare/Drum Gate"
        std::string markerAfter;
    };
    // Marker 1 brings only the version 2 presets, so "Deep Sub", deleted by the user, stays
    // deleted. A newer marker such as 7 is left as it is and not lowered to 2. Text that gives no
    // valid version counts as 0, the same as a missing file, and brings everything back.
    const Case cases[] = {
        {"earlier installation", "1\n", false, true, "2\n"},
        {"current", "2\n", false, false, "2\n"},
        {"newer", "7\n", false, false, "7\n"},
        {"not a number", "abc\n", true, true, "2\n"},
        {"negative", "-3\n", true, true, "2\n"},
        {"missing", std::nullopt, true, true, "2\n"},
    };
    for (const Case& c : cases)
    {
        ScratchProfile profile;
        const fs::path folder = profile.presets();
        // Starts from a full installation and then plays the user: one preset of each version is
        // deleted, one is edited, and the marker is set to what the case asks for.
        installFactoryPresets(folder, 0);
        fs::remove(folder / "Kick" / "Deep Sub.palvoronqpreset");
        fs::remove(folder / "Snare" / "Drum Gate.palvoronqpreset");
        writeText(folder / "Kick" / "Sub + Click.palvoronqpreset", changed);
        fs::remove(folder / kFactoryPresetMarker);
        if (c.marker)
            writeText(folder / kFactoryPresetMarker, *c.marker);

        bool factoryChecked = false;
        EXPECT_EQ(ensurePresetsFolder(factoryChecked), folder) << c.name;
        EXPECT_TRUE(factoryChecked);
        EXPECT_EQ(fs::exists(folder / "Kick" / "Deep Sub.palvoronqpreset"), c.restoresVersionOne)
            << c.name;
        EXPECT_EQ(fs::exists(folder / "Snare" / "Drum Gate.palvoronqpreset"), c.restoresVersionTwo)
            << c.name;
        // A preset that exists is not overwritten, even in the cases where its version is due for
        // installation.
        EXPECT_EQ(fileText(folder / "Kick" / "Sub + Click.palvoronqpreset"), changed) << c.name;
        EXPECT_EQ(fileText(folder / kFactoryPresetMarker), c.markerAfter) << c.name;

        // The same check does not run twice for one flag, whatever the marker says then...
        fs::remove(folder / "Toms" / "Tone Reinforce.palvoronqpreset");
        // Marker 0 would normally bring back the deleted preset; the flag, true since the first
        // call, stops that.
        writeText(folder / kFactoryPresetMarker, "0\n");
        ensurePresetsFolder(factoryChecked);
        EXPECT_FALSE(fs::exists(folder / "Toms" / "Tone Reinforce.palvoronqpreset")) << c.name;

        // ...but a folder that disappeared is made again with every preset.
        fs::remove_all(folder);
        // A missing folder outweighs the flag, which is still true here.
        ensurePresetsFolder(factoryChecked);
        EXPECT_EQ(presetFilesIn(folder).size(), 11u) << c.name;
        EXPECT_EQ(fileText(folder / kFactoryPresetMarker), "2\n") << c.name;
    }
}

TEST(FactoryPresets, APipeInTheMarkersPlaceCountsAsNoMarkerWithoutWaiting)
{
    ScratchProfile profile;
    const fs::path folder = profile.presets();
    fs::create_directories(folder);
    // Opening a pipe for reading normally blocks until someone opens it for writing, so a reader
    // that did not look at the file type first would hang here.
    ASSERT_TRUE(portable::makeNamedPipe(folder / kFactoryPresetMarker));
    EXPECT_EQ(installedFactoryVersion(folder), 0);
    ensureFactoryPresets(folder, false);
    // The marker can be read as a file again, so the installation put a regular file in the pipe's
    // place.
    EXPECT_EQ(fileText(folder / kFactoryPresetMarker), "2\n");
    EXPECT_EQ(presetFilesIn(folder).size(), 11u);
}

TEST(FactoryPresets, ANewUserGetsTheFolderTheElevenFilesAndTheMarker)
{
    ScratchProfile profile;
    bool factoryChecked = false;
    ensurePresetsFolder(factoryChecked);
    const std::vector<std::string> files = presetFilesIn(profile.presets());
    EXPECT_EQ(files.size(), 11u);
    const auto inCategory = [&](const std::string& category)
    {
        // rfind with position 0 looks only at the start, so this asks whether the path begins with
        // the category and a slash.
        return std::count_if(files.begin(), files.end(),
                             [&](const std::string& f) { return f.rfind(category + "/", 0) == 0; });
    };
    EXPECT_EQ(inCategory("Kick"), 5);
    EXPECT_EQ(inCategory("Snare"), 3);
    EXPECT_EQ(inCategory("Toms"), 2);
    EXPECT_EQ(inCategory("Utility"), 1);
    for (const std::string& f : files)
    {
        const std::string text = fileText(profile.presets() / f);
        EXPECT_EQ(lines(text).size(), 130u) << f;
        EXPECT_EQ(text.find("kit."), std::string::npos) << f;
    }
    // Nothing but the presets and the marker: no temporary file is left behind.
    EXPECT_EQ(treeOf(profile.presets()).size(), 4u + 11u + 1u);
}

TEST(FactoryPresets, AWriteCutShortIsNotCountedAsInstalled)
{
    ScratchProfile profile;
    const fs::path folder = profile.presets();
    fs::create_directories(folder);
    // A file size limit inside the presets' own sizes: some fit, the others are cut short.
    constexpr std::uint64_t kLimit = 1340;
    std::map<std::string, std::string> expected; // relative path: whole text
    std::size_t fitting = 0;
    for (const FactoryPreset& preset : factoryPresets())
    {
        std::ostringstream text;
        // The expected text comes from the same writer and settings as the presets, so the sizes
        // compared with the limit follow any change of the format.
        writePresetToStream(text, preset.settings);
        expected[std::string(preset.category) + "/" + preset.name + kPresetExtension] = text.str();
        fitting += text.str().size() <= kLimit ? 1 : 0;
    }
    // The limit must lie between the shortest and the longest preset, or one half of the test
    // would check nothing. If a change of format or settings moves the sizes, kLimit has to move
    // with them.
    ASSERT_GT(fitting, 0u);
    ASSERT_LT(fitting, expected.size()) << "no preset is cut short at this limit";

    // The child's result is not used; the files it leaves in the folder are what counts.
    inChildWithFileLimit(kLimit,
                         [&]
                         {
                             installFactoryPresets(folder, 0);
                             return true;
                         });
    // What stays is whole; what did not fit is not there, so that it counts as missing.
    for (const auto& [file, text] : expected)
    {
        SCOPED_TRACE(file);
        // Holds both ways: a preset that fits must be there, and one that does not must be absent
        // altogether, not present in part. A cut file would count as existing, and later
        // installations would then leave it alone.
        EXPECT_EQ(fs::exists(folder / file), text.size() <= kLimit);
        if (fs::exists(folder / file))
        {
            EXPECT_EQ(fileText(folder / file), text);
        }
    }
    for (const auto& [path, text] : treeOf(folder))
        EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;

    // The next full installation writes every preset that was cut short.
    installFactoryPresets(folder, 0);
    // Includes the presets that fitted the first time, which must still have their whole text
    // after the second run.
    for (const auto& [file, text] : expected)
        EXPECT_EQ(fileText(folder / file), text) << file;
}

} // namespace
