// Kit folders: reading "kit.json" into layers and writing the slots as a kit folder with copies
// of their samples. Real files in a temporary user folder; write failures from a file-size limit
// in a forked child, which holds even for a test run as root.
#include "support/KitFixtures.h"

#include "kit/KitFile.h"
#include "kit/SampleIndex.h"
#include "kit/Sha256.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

using namespace PalvoroNQ;
using namespace kitfixtures;
using json = nlohmann::json;

namespace
{

// Every file below `folder`, as '/'-separated relative texts.
std::set<std::string> filesBelow(const fs::path& folder)
{
    // The set sorts the names, so two listings compare with == whatever order the file system
    // returns. Directories are left out: an empty sub-folder doesn't show here, and a test that
    // cares about one must ask fs::exists itself.
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out.insert(entry.path().lexically_relative(folder).generic_string());
    return out;
}

// `body` run with files limited to `maxBytes`: whether it succeeded and what it said.
std::pair<bool, std::string> withFileSizeLimit(std::uint64_t maxBytes,
                                               const std::function<bool(std::string&)>& body)
{
    // The child's memory is its own, so whatever `body` changes in captured variables is lost to
    // the parent; only this text comes back. The first character carries the result and the rest
    // is the error: a failed save that returns "0can't write kit.json" is decoded to {false,
    // "can't write kit.json"}.
    const std::string message = inChildWithFileSizeLimit(maxBytes,
                                                         [&]
                                                         {
                                                             std::string error;
                                                             const bool ok = body(error);
                                                             return (ok ? "1" : "0") + error;
                                                         });
    // These two texts are the helper's own failures, without a leading digit. They must be caught
    // before the decoding below, which would cut "no pipe" to "o pipe".
    if (message == "no pipe" || message == "no limit")
        return {false, message};
    // An empty answer has no result digit, and substr(1) on an empty string throws
    // std::out_of_range.
    if (message.empty())
        return {false, "the child said nothing"};
    // With a message of just "1" the position 1 equals the length, which substr allows; the error
    // is then empty.
    return {message[0] == '1', message.substr(1)};
}

// GoogleTest builds a new object of this class for each test, so each starts with its own
// temporary profile. The sample index is one instance for the whole process and has to be reset by
// hand.
class KitFileTest : public ::testing::Test
{
  protected:
    // Runs after `profile` is constructed, while TearDown runs before it is destroyed. The index
    // is therefore emptied on both sides of the test while the temporary folder exists, and no
    // entry for a deleted folder carries over to the next test.
    void SetUp() override { SampleIndex::instance().resetForTesting(); }
    void TearDown() override { SampleIndex::instance().resetForTesting(); }

    // Only composes the path; nothing is created, so a test can name a folder that must not exist.
    fs::path kitFolder(const std::string& name) const { return profile.user() / "kits" / name; }

    // A kit.json in the kit folder `name` with the given text.
    fs::path kitJson(const std::string& name, const std::string& text) const
    {
        // The tests don't create the kit folder first, so this relies on writeText making missing
        // parent folders. A second call with the same name replaces the text, which the table
        // loops use.
        const fs::path path = kitFolder(name) / "kit.json";
        writeText(path, text);
        return path;
    }

    // A sample file outside the user folder and a one-sample reference to it.
    KitSampleRef librarySample(const std::string& relative, const Bytes& bytes,
                               double gainDb = 0.0) const
    {
        // The library lies beside the user folder under the profile's root, so a save has to copy
        // the file. The reference carries the real digest and size, which lets a test compare
        // whole references after a save and a read.
        const fs::path path = profile.root() / "library" / relative;
        writeFile(path, bytes);
        return {path.generic_string(), digestOf(bytes), bytes.size(), gainDb};
    }

    // Fills what makes a layer count as present. The kit text, random order and crossfade keep
    // their defaults, and a test that needs them sets them afterwards.
    static KitLayer layerOf(const std::string& name, std::vector<KitZone> zones)
    {
        KitLayer layer;
        layer.present = true;
        layer.name = name;
        layer.zones = std::move(zones);
        return layer;
    }

    TempProfile profile;
};

// ---- Reading ------------------------------------------------------------------------------

const char* const kOneLayer = R"({"format":"palvoronq.kit","layers":[
    {"name":"Kick","zones":[{"samples":[{"file":"layerA/kick.wav"}]}]}]})";

// Each refusal is checked by its full message, which also pins the order of the checks: a text
// with several defects must report the one tested first.
TEST_F(KitFileTest, ReaderRefusesWhatIsNotAReadableKit)
{
    struct Case
    {
        const char* name;
        std::string text; // written as kit.json in the folder "Bad"
        std::string error;
    };
    const std::string path = pathToUtf8(kitFolder("Bad") / "kit.json");
    // The cases for format and newer version have no usable layers either, so their messages show
    // that format and version are judged before layers. 3.7 is reported as version 3, its fraction
    // dropped. In the last case each layer falls away for another reason: the first is a number,
    // the second says it is not present, and the third has one sample with neither a path nor a
    // digest.
    const Case cases[] = {
        {"kit-state format", R"({"format":"palvoronq.kit-state","layers":[]})",
         "not a PalvoroWJ kit (format)"},
        {"no format", R"({"layers":[]})", "not a PalvoroWJ kit (format)"},
        {"format of another type", R"({"format":1})", "not a PalvoroWJ kit (format)"},
        {"newer version", R"({"format":"palvoronq.kit","version":2})",
         "made by a newer PalvoroWJ (kit version 2)"},
        {"newer version as a float", R"({"format":"palvoronq.kit","version":3.7})",
         "made by a newer PalvoroWJ (kit version 3)"},
        {"an array", "[1,2]", "not a JSON kit file"},
        {"cut short", R"({"format":"palvoronq.kit")", "not a JSON kit file"},
        {"empty", "", "not a JSON kit file"},
        {"a comment", "{/* */\"format\":\"palvoronq.kit\"}", "not a JSON kit file"},
        {"no layers", R"({"format":"palvoronq.kit"})", "the kit has no layers with samples"},
        {"layers not an array", R"({"format":"palvoronq.kit","layers":{}})",
         "the kit has no layers with samples"},
        {"no present layer",
         R"({"format":"palvoronq.kit","layers":[1,
             {"present":false,"zones":[{"samples":[{"file":"a.wav"}]}]},
             {"zones":[{"samples":[{"file":""}]}]}]})",
         "the kit has no layers with samples"},
    };
    // The cases share one folder and overwrite its kit.json; a fresh KitFile and error in each
    // round keep an earlier result from passing for a later one.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kitJson("Bad", c.text);
        KitFile kit;
        std::string error;
        EXPECT_FALSE(readKitFile(kitFolder("Bad") / "kit.json", kit, error));
        EXPECT_EQ(error, c.error);
    }

    // Missing, and larger than 16 MiB (sparse, so the test writes almost nothing).
    const fs::path big = kitFolder("Big") / "kit.json";
    // The file starts as a valid kit and is then extended to 17 MiB, one above the limit. The
    // added zeros would not parse, so "can't read" instead of "not a JSON kit file" shows that the
    // size is refused before parsing.
    kitJson("Big", kOneLayer);
    fs::resize_file(big, 17u << 20);
    for (const fs::path& unreadable : {kitFolder("None") / "kit.json", big})
    {
        KitFile kit;
        std::string error;
        EXPECT_FALSE(readKitFile(unreadable, kit, error));
        EXPECT_EQ(error, "can't read " + pathToUtf8(unreadable));
    }

    // A version of another type counts as absent; an older one is read.
    for (const char* version : {R"("2")", "0", "-3", "1.9", "true"})
    {
        SCOPED_TRACE(version);
        // "2" in quotes is a string and so does not count as newer. 1.9 passes because its
        // fraction is dropped before the comparison, which leaves 1, the same rule that turned 3.7
        // into 3 above.
        kitJson("Ok", std::string(R"({"format":"palvoronq.kit","version":)") + version +
                          R"(,"layers":[{"zones":[{"samples":[{"file":"a.wav"}]}]}]})");
        KitFile kit;
        std::string error;
        EXPECT_TRUE(readKitFile(kitFolder("Ok") / "kit.json", kit, error)) << error;
    }
}

// Seven layers go in and five come out: "Gone" is marked as not present and "Empty" has a zone
// without samples. The order of the others is kept, so "Four" and "Five" end up at indexes 3 and
// 4.
TEST_F(KitFileTest, ReaderNamesLayersAndMakesSamplePathsRelativeToTheUserFolder)
{
    // An absolute path in the system's own form.
    const std::string outside = pathToGenericUtf8(profile.root() / "elsewhere" / "snare.wav");
    std::string text = R"({"format":"palvoronq.kit","drum":"kick","layers":[
        {"zones":[{"samples":[{"file":"layerA/kick.wav","sha256":"ab","size":7,"gainDb":-3.5},
                              {"file":"OUTSIDE"},
                              {"file":"../Rock/layerB/tom.wav"},
                              {"file":"","sha256":"cd"}]}],
         "kit":"somewhere else#x"},
        {"name":"","present":true,"zones":[{"samples":[{"file":"b.wav"}]}]},
        {"name":7,"zones":[{"samples":[{"file":"c.wav"}]}]},
        {"name":"Gone","present":false,"zones":[{"samples":[{"file":"d.wav"}]}]},
        {"name":"Empty","zones":[{"samples":[]}]},
        {"name":"Four","zones":[{"samples":[{"file":"e.wav"}]}]},
        {"name":"Five","roundRobin":"random","zones":[{"samples":[{"file":"f.wav"}]}]}]})";
    // A raw string literal can't take in a run-time path, so the 7 characters of the placeholder
    // are swapped for it here.
    text.replace(text.find("OUTSIDE"), 7, outside);
    const fs::path path = kitJson("Funk", text);
    KitFile kit;
    std::string error;
    ASSERT_TRUE(readKitFile(path, kit, error)) << error;
    EXPECT_EQ(kit.name, "Funk") << "no name: the folder's";
    EXPECT_EQ(kit.drum, "kick");
    ASSERT_EQ(kit.layers.size(), 5u) << "the present layers, all of them";

    const KitLayer& first = kit.layers[0];
    EXPECT_EQ(first.name, "Layer");
    EXPECT_EQ(first.kit, "kits/Funk/kit.json#Layer") << "any kit text in the file is replaced";
    ASSERT_EQ(first.zones.size(), 1u);
    // Paths are taken from the kit's folder and then written relative to the user folder:
    // "../Rock/layerB/tom.wav" in kits/Funk becomes "kits/Rock/layerB/tom.wav". The path outside
    // the user folder stays absolute. Absent fields become an empty digest, size 0 and gain 0. The
    // last entry has no path but is kept because it has a digest.
    const std::vector<KitSampleRef> expected = {
        {"kits/Funk/layerA/kick.wav", "ab", 7, -3.5},
        {outside, "", 0, 0.0},
        {"kits/Rock/layerB/tom.wav", "", 0, 0.0},
        {"kits/Funk", "cd", 0, 0.0}, // the kit folder itself, which no resolution accepts
    };
    EXPECT_EQ(first.zones[0].samples, expected);

    EXPECT_EQ(kit.layers[1].name, "") << "an empty name stays empty";
    EXPECT_EQ(kit.layers[1].kit, "kits/Funk/kit.json#");
    EXPECT_EQ(kit.layers[2].name, "Layer") << "a name of another type counts as absent";
    EXPECT_EQ(kit.layers[3].name, "Four");
    EXPECT_EQ(kit.layers[4].name, "Five");
    EXPECT_TRUE(kit.layers[4].random);
    for (const KitLayer& layer : kit.layers)
        EXPECT_TRUE(layer.present);

    // The same KitFile is read into a second time, so finding the new kit at index 0 shows that a
    // read replaces the old layers and doesn't append. The display name comes from the file, while
    // the layer's kit text still uses the folder "Named".
    kitJson("Named", R"({"format":"palvoronq.kit","name":"My Kit!","layers":[
        {"name":"Kick","zones":[{"samples":[{"file":"layerA/kick.wav"}]}]}]})");
    ASSERT_TRUE(readKitFile(kitFolder("Named") / "kit.json", kit, error)) << error;
    EXPECT_EQ(kit.name, "My Kit!");
    EXPECT_EQ(kit.layers.at(0).kit, "kits/Named/kit.json#Kick");
}

// Every prefix and many random mutations of a valid kit file: the reader answers without
// crashing (the sanitizer builds watch memory), and what it accepts holds the slot invariants.
TEST_F(KitFileTest, TruncatedAndMutatedKitFilesNeverBreakTheReader)
{
    const std::string valid = R"({
  "format": "palvoronq.kit",
  "name": "Fuzz \u00e9",
  "version": 1,
  "layers": [
    {"name": "Kick", "roundRobin": "random", "velocityCrossfade": 12.5,
     "zones": [{"velLow": 1, "velHigh": 90, "samples": [{"file": "layerA/k1.wav",
       "sha256": "00ff", "size": 1234, "gainDb": -6.0}, {"file": "layerA/k2.wav"}]},
               {"velLow": 91, "velHigh": 127, "samples": [{"sha256": "aa"}]}]},
    {"name": "Snare", "present": true, "zones": [{"samples": [{"file": "/abs/s.wav"}]}]}
  ]
}
)";
    const fs::path path = kitFolder("Fuzz") / "kit.json";
    // Either outcome is fine for a damaged text, as long as it is complete: a refusal must come
    // with a message, and an accepted kit must hold the ranges below, whether the reader got there
    // by correcting values or by dropping parts.
    const auto check = [&](const std::string& text)
    {
        writeText(path, text);
        KitFile kit;
        std::string error;
        if (!readKitFile(path, kit, error))
        {
            EXPECT_FALSE(error.empty());
            return;
        }
        EXPECT_FALSE(kit.layers.empty());
        for (const KitLayer& layer : kit.layers)
        {
            EXPECT_TRUE(layer.present);
            EXPECT_FALSE(layer.zones.empty());
            // One inserted digit is enough to test this: 12.5 becomes 912.5, which must not reach
            // a layer as it stands.
            EXPECT_TRUE(layer.velocityCrossfade >= 0.0 && layer.velocityCrossfade <= 64.0);
            for (const KitZone& zone : layer.zones)
            {
                // An edit can also turn a zone round: erasing the 9 of 90 leaves velHigh 0, below
                // its velLow of 1.
                EXPECT_TRUE(zone.velLow >= 1 && zone.velLow <= zone.velHigh && zone.velHigh <= 127);
                EXPECT_FALSE(zone.samples.empty());
                // In the same way an inserted 9 makes -6.0 into -96.0, below the lowest gain
                // allowed.
                for (const KitSampleRef& ref : zone.samples)
                    EXPECT_TRUE(ref.gainDb >= -60.0 && ref.gainDb <= 24.0);
            }
        }
    };
    // Both ends are included: length 0 is an empty file and the last one is the whole, valid text.
    for (std::size_t length = 0; length <= valid.size(); ++length)
        check(valid.substr(0, length));

    // The seed is fixed and the standard defines the output of mt19937, so each run makes the same
    // edits and a failure can be repeated.
    std::mt19937 random(1234);
    // JSON punctuation, number characters and the letters of true, false and null give edits that
    // often stay near valid syntax. The last three bytes are the two halves of an encoded letter,
    // which break UTF-8 when placed alone, and 0xFF, which never occurs in it.
    const std::string alphabet = "{}[]\":,0123456789.-+eE truefalsnul\\u\xc3\xa9\xff";
    for (int round = 0; round < 1000; ++round)
    {
        // Each round starts again from the valid text with one to four edits. If edits piled up
        // over the rounds, nearly all texts would fail in the parser and the checks on accepted
        // kits would hardly run.
        std::string text = valid;
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e)
        {
            // The remainder needs a text that is not empty, which the check at the end of this
            // loop keeps true for the next edit.
            const std::size_t at = random() % text.size();
            switch (random() % 3)
            {
            case 0:
                text[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                // Up to 8 characters go at once; erase stops at the end of the text when fewer are
                // left.
                text.erase(at, 1 + random() % 8);
                break;
            default:
                text.insert(at, 1, alphabet[random() % alphabet.size()]);
                break;
            }
            if (text.empty())
                text = "{";
        }
        check(text);
        // The expectations in `check` record a failure but don't stop the test. This prints the
        // text that caused it and ends the loop, so the log holds one input to reproduce and not a
        // thousand.
        if (HasFailure())
        {
            ADD_FAILURE() << "mutated text:\n" << text;
            return;
        }
    }
}

// ---- Writing ------------------------------------------------------------------------------

TEST_F(KitFileTest, WritesPresentSlotsIntoTheirSubFoldersAndReadsBackTheSame)
{
    // Slots 0 and 2 are filled and slot 1 stays empty, so a slot's index and its layer's position
    // in the file differ from the gap on.
    KitState slots;
    slots[0] = layerOf("Kick", {{1, 80, {librarySample("soft/kick.wav", sampleBytes(0.3f), -2.5)}},
                                {81, 127, {librarySample("hard/kick2.wav", sampleBytes(0.9f))}}});
    slots[0].random = true;
    slots[0].velocityCrossfade = 8.0;
    slots[0].kit = "kits/Other/kit.json#Kick";
    slots[2] =
        layerOf("Snare \xC3\xA9", {{1, 127, {librarySample("snare.wav", sampleBytes(0.5f))}}});
    // Only `present` decides whether a slot is written; this one has a name but is not present.
    slots[1].name = "an empty slot is left out";

    const fs::path folder = kitFolder("My Kit");
    std::string error;
    ASSERT_TRUE(writeKitFolder(folder, "My Kit! \xC3\xA9", slots, error)) << error;

    // The sub-folder follows the slot, not the position among written layers: slot 2 is the second
    // layer but goes to layerC. Only the file name of a library path is kept, so "soft/" and
    // "hard/" are gone.
    EXPECT_EQ(filesBelow(folder), (std::set<std::string>{"kit.json", "layerA/kick.wav",
                                                         "layerA/kick2.wav", "layerC/snare.wav"}));
    // Needed beside the listing above, which would not show an empty layerB.
    EXPECT_FALSE(fs::exists(folder / "layerB"));
    EXPECT_EQ(readText(folder / "layerC/snare.wav"),
              readText(profile.root() / "library/snare.wav"));

    // A text file in the system's form, every line end its own.
    const std::string bytes = readText(folder / "kit.json");
    const std::string text = portable::fromSystemLineEnds(bytes);
    EXPECT_EQ(portable::withSystemLineEnds(text), bytes);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The JSON library keeps object keys sorted, so "format" comes first. The compared text is 14
    // characters: the brace, the line end, two spaces, the quoted key of 8, the colon and a space.
    EXPECT_EQ(text.substr(0, 14), "{\n  \"format\": ") << "indent of two, keys in byte order";
    EXPECT_NE(text.find("My Kit! \xC3\xA9"), std::string::npos) << "raw UTF-8, unfiltered";
    const json document = json::parse(text);
    EXPECT_EQ(document["format"], "palvoronq.kit");
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document["provenance"],
              (json{{"source", "User kit"}, {"license", "LicenseRef-User"}}));
    ASSERT_EQ(document["layers"].size(), 2u);
    // Neither key has to be stored: the reader builds the kit text from the file's place and the
    // layer's name, and returns only present layers.
    for (const json& layer : document["layers"])
    {
        EXPECT_FALSE(layer.contains("kit"));
        EXPECT_FALSE(layer.contains("present"));
    }
    EXPECT_EQ(document["layers"][0]["zones"][1]["samples"][0]["file"], "layerA/kick2.wav");
    EXPECT_EQ(document["layers"][1]["zones"][0]["samples"][0]["file"], "layerC/snare.wav");

    // Read back: the same slots but for the kit text, presence and the files' new places.
    KitFile kit;
    ASSERT_TRUE(readKitFile(folder / "kit.json", kit, error)) << error;
    EXPECT_EQ(kit.name, "My Kit! \xC3\xA9");
    ASSERT_EQ(kit.layers.size(), 2u);
    // Pairs each layer read back with the slot it came from; the second one is slot 2, not slot 1.
    const std::pair<std::size_t, const char*> written[] = {{0, "layerA"}, {2, "layerC"}};
    for (std::size_t n = 0; n < 2; ++n)
    {
        // Starts from the original slot and changes only the kit text and the paths, so the
        // comparison also covers zones, digests, sizes, gains, random order and crossfade. For n =
        // 1 a path ending in "library/snare.wav" becomes "kits/My Kit/layerC/snare.wav".
        KitLayer expected = slots[written[n].first];
        expected.kit = "kits/My Kit/kit.json#" + expected.name;
        for (KitZone& zone : expected.zones)
            for (KitSampleRef& ref : zone.samples)
                ref.file = std::string("kits/My Kit/") + written[n].second + "/" +
                           fs::path(ref.file).filename().string();
        EXPECT_EQ(kit.layers[n], expected) << n;
    }
}

// A taken name is settled by content: equal bytes reuse the file, and different bytes go to a new
// name with the first 8 digits of the digest added. Existing files, including ones the kit doesn't
// use, stay as they are.
TEST_F(KitFileTest, SameNamedFilesAreReusedOnlyWithTheSameBytes)
{
    const Bytes soft = sampleBytes(0.3f), hard = sampleBytes(0.9f), old = sampleBytes(0.1f);
    const fs::path folder = kitFolder("Rock");
    writeText(folder / "kit.json", "earlier");
    writeText(folder / "notes.txt", "kept");
    writeFile(folder / "layerA/kick.wav", soft); // an earlier copy of the same sample
    writeFile(folder / "layerB/snare.wav", old); // an earlier save's snare, since changed

    KitState slots;
    // Two libraries' kick.wav in one slot, the soft one already in the kit folder.
    slots[0] = layerOf("Kick", {{1, 64, {librarySample("soft/kick.wav", soft)}},
                                {65, 127, {librarySample("hard/kick.wav", hard)}}});
    slots[1] = layerOf("Snare", {{1, 127, {librarySample("new/snare.wav", hard)}}});
    std::string error;
    ASSERT_TRUE(writeKitFolder(folder, "Rock", slots, error)) << error;

    // The second kick and the snare share the same bytes, so both new names end in the same
    // digits. Each layer folder still gets its own copy.
    const std::string hard8 = digestOf(hard).substr(0, 8);
    EXPECT_EQ(filesBelow(folder),
              (std::set<std::string>{"kit.json", "notes.txt", "layerA/kick.wav",
                                     "layerA/kick-" + hard8 + ".wav", "layerB/snare.wav",
                                     "layerB/snare-" + hard8 + ".wav"}));
    EXPECT_EQ(readText(folder / "layerA/kick.wav"), std::string(soft.begin(), soft.end()));
    EXPECT_EQ(readText(folder / ("layerA/kick-" + hard8 + ".wav")),
              std::string(hard.begin(), hard.end()));
    EXPECT_EQ(readText(folder / "layerB/snare.wav"), std::string(old.begin(), old.end()))
        << "never overwritten";
    EXPECT_EQ(readText(folder / "notes.txt"), "kept");

    const json document = json::parse(readText(folder / "kit.json"));
    const json& kick = document["layers"][0]["zones"];
    EXPECT_EQ(kick[0]["samples"][0]["file"], "layerA/kick.wav");
    EXPECT_EQ(kick[0]["samples"][0]["sha256"], digestOf(soft));
    EXPECT_EQ(kick[1]["samples"][0]["file"], "layerA/kick-" + hard8 + ".wav");
    EXPECT_EQ(kick[1]["samples"][0]["sha256"], digestOf(hard));
    EXPECT_EQ(document["layers"][1]["zones"][0]["samples"][0]["file"],
              "layerB/snare-" + hard8 + ".wav");

    // Saving the read kit again into its own folder copies nothing more.
    KitFile kit;
    // The references now point into the kit folder itself, so source and destination are the same
    // files. The save must recognise them and not copy again under a longer name.
    ASSERT_TRUE(readKitFile(folder / "kit.json", kit, error)) << error;
    KitState reread;
    // Layer i goes to slot i. This restores the original places only because slots 0 and 1 were
    // filled without a gap; otherwise the samples would move to other sub-folders.
    for (std::size_t i = 0; i < kit.layers.size(); ++i)
        reread[i] = kit.layers[i];
    const std::set<std::string> before = filesBelow(folder);
    ASSERT_TRUE(writeKitFolder(folder, "Rock", reread, error)) << error;
    EXPECT_EQ(filesBelow(folder), before);
    EXPECT_EQ(json::parse(readText(folder / "kit.json"))["layers"], document["layers"]);
}

// Each case stops the save at a different point, and the same checks follow: the exact error, an
// unchanged kit.json, no temporary file and no partial copy.
TEST_F(KitFileTest, FailedSaveLeavesTheEarlierKitJsonAsItWas)
{
    const Bytes big = sampleBytes(0.5f, 20000); // 40 KB of audio
    const Bytes small = sampleBytes(0.7f);
    const std::string earlier = "{\"an\": \"earlier kit\"}\n";

    struct Case
    {
        const char* name;
        KitLayer slot;
        std::uint64_t limit; // largest file the save may write; 0 for no limit
        std::string error;   // relative to the kit folder after "can't write ", or a full text
        // The kit folder's path is known only at run time, so a case that names a file stores just
        // the part below the folder and the comparison adds the rest.
        bool relativeError;
        bool heldOpen = false; // kit.json held open by another program (Windows' form)
    };
    KitLayer missing = layerOf("Gone", {{1, 127, {{"library/none.wav", "", 0, 0.0}}}});
    // 4096 bytes stop the 40 KB copy midway. 300 bytes are less than the kit.json of one layer
    // needs, so there the failure comes after the samples are in place.
    const Case cases[] = {
        {"a sample is missing", missing, 0, "a sample is missing: library/none.wav", false},
        {"the copy fails", layerOf("Big", {{1, 127, {librarySample("big.wav", big)}}}), 4096,
         "layerA/big.wav", true},
        {"kit.json cannot be written whole",
         layerOf("Small", {{1, 127, {librarySample("small.wav", small)}}}), 300,
         "can't write kit.json", false},
        {"kit.json is held open by another program",
         layerOf("Small", {{1, 127, {librarySample("small.wav", small)}}}), 0,
         "can't write kit.json", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path folder = kitFolder("Keep");
        // The cases share this folder. Without clearing it, a file left by one case could be
        // reused or reported in the next.
        fs::remove_all(folder);
        writeText(folder / "kit.json", earlier);
        // The small sample is already in place, so that only kit.json meets the limit.
        writeFile(folder / "layerA/small.wav", small);
        KitState slots;
        slots[0] = c.slot;

        std::pair<bool, std::string> result;
        if (c.heldOpen)
        {
            // The object must live until the save returns. It goes out of scope with this block,
            // before kit.json is read back below.
            portable::HeldOpen other(folder / "kit.json");
            if (!other.held())
                continue; // files are never held open against a rename here
            std::string error;
            // A braced list is evaluated from left to right, so the error is copied after the save
            // has filled it.
            result = {writeKitFolder(folder, "Keep", slots, error), error};
        }
        else if (c.limit == 0)
        {
            std::string error;
            result = {writeKitFolder(folder, "Keep", slots, error), error};
        }
        else if (!portable::kHasFileSizeLimit)
        {
            continue;
        }
        else
        {
            // The save runs in the child, but its files are real and outlast it, so the parent can
            // examine the folder afterwards.
            result = withFileSizeLimit(c.limit, [&](std::string& error)
                                       { return writeKitFolder(folder, "Keep", slots, error); });
        }
        EXPECT_FALSE(result.first);
        EXPECT_EQ(result.second,
                  c.relativeError ? "can't write " + pathToUtf8(folder / c.error) : c.error);
        EXPECT_EQ(readText(folder / "kit.json"), earlier) << "byte for byte";
        for (const std::string& file : filesBelow(folder))
            EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;
        EXPECT_FALSE(fs::exists(folder / "layerA/big.wav")) << "no truncated copy stays";
    }
}

// The JSON library's default output throws on invalid UTF-8, which would make such a name
// impossible to save. Here 0xFF, and 0xC3 without its second byte, each become one U+FFFD, the
// bytes EF BF BD.
TEST_F(KitFileTest, TextThatIsNotUtf8IsWrittenWithReplacementCharacters)
{
    KitState slots;
    slots[3] = layerOf("Tom \xFF", {{1, 127, {librarySample("tom.wav", sampleBytes(0.5f))}}});
    const fs::path folder = kitFolder("Odd");
    std::string error;
    ASSERT_TRUE(writeKitFolder(folder, "Odd \xC3", slots, error)) << error;
    const json document = json::parse(readText(folder / "kit.json"));
    EXPECT_EQ(document["name"], "Odd \xEF\xBF\xBD");
    EXPECT_EQ(document["layers"][0]["name"], "Tom \xEF\xBF\xBD");
    EXPECT_EQ(document["layers"][0]["zones"][0]["samples"][0]["file"], "layerD/tom.wav");
}

// Entries planted in a kit folder before "Save kit..." under its name, as an unpacked kit archive
// may bring them: nothing outside the kit folder is written, and nothing blocks.
TEST_F(KitFileTest, SavingNeverWritesThroughLinksOrWaitsOnPipesInTheKitFolder)
{
    const Bytes kick = sampleBytes(0.6f);
    const Bytes snare = sampleBytes(0.4f);
    const fs::path outside = profile.root() / "outside";
    writeText(outside / "target.txt", "keep me");
    writeText(outside / "old-kit.json", "keep me too");
    fs::create_directories(outside / "folder");
    const fs::path folder = kitFolder("Planted");
    fs::create_directories(folder / "layerA");
    // A writer that opened this fixed temporary name would follow the link and overwrite
    // target.txt.
    fs::create_symlink(outside / "target.txt", folder / "kit.json.tmp");
    // Writing to kit.json in place would change old-kit.json through the link; a rename over it
    // replaces only the link.
    fs::create_symlink(outside / "old-kit.json", folder / "kit.json");
    // The first save leaves slot 1 empty and never needs layerB, so this link matters only in the
    // second save.
    fs::create_symlink(outside / "folder", folder / "layerB");
    // Opening a pipe for reading waits until someone writes to it. A save that read the file
    // already there to compare bytes would hang here, so it has to look at the file's type first.
    ASSERT_TRUE(portable::makeNamedPipe(folder / "layerA" / "kick.wav"));

    KitState slots;
    slots[0] = layerOf("Kick", {{1, 127, {librarySample("kick.wav", kick)}}});
    std::string error;
    ASSERT_TRUE(writeKitFolder(folder, "Planted", slots, error)) << error;
    EXPECT_EQ(readText(outside / "target.txt"), "keep me");
    EXPECT_EQ(readText(outside / "old-kit.json"), "keep me too");
    EXPECT_FALSE(fs::is_symlink(folder / "kit.json")) << "the link is replaced";
    EXPECT_TRUE(fs::is_symlink(folder / "kit.json.tmp")) << "and the old temporary name unused";
    // The pipe is not this sample: the copy takes the name with the digest's digits.
    const std::string copy = "layerA/kick-" + digestOf(kick).substr(0, 8) + ".wav";
    EXPECT_EQ(
        json::parse(readText(folder / "kit.json"))["layers"][0]["zones"][0]["samples"][0]["file"],
        copy);
    EXPECT_EQ(readText(folder / copy), std::string(kick.begin(), kick.end()));

    // A layer folder that is a link is refused before anything is copied or written.
    const std::string saved = readText(folder / "kit.json");
    // Slot 0 stays filled, so this save could have written a valid kick layer; the unchanged
    // kit.json below shows that it stops as a whole.
    slots[1] = layerOf("Snare", {{1, 127, {librarySample("snare.wav", snare)}}});
    EXPECT_FALSE(writeKitFolder(folder, "Planted", slots, error));
    EXPECT_EQ(error, "can't create " + pathToUtf8(folder / "layerB"));
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    EXPECT_EQ(readText(folder / "kit.json"), saved);
    EXPECT_TRUE(fs::is_symlink(folder / "layerB"));
}

TEST_F(KitFileTest, WriterReportsAFolderItCannotCreate)
{
    // A regular file in the middle of the path makes creating the folder fail for any user, root
    // included, unlike a folder without write permission.
    writeText(profile.user() / "kits/blocked", "a file where the folder would go");
    const fs::path folder = kitFolder("blocked") / "inner";
    KitState slots;
    std::string error;
    EXPECT_FALSE(writeKitFolder(folder, "x", slots, error));
    EXPECT_EQ(error, "can't create " + pathToUtf8(folder));
}

} // namespace
