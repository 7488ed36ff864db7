// The controller's layer operations, end to end: a processor and a controller made in-process and
// wired as a host wires them, every message recorded on its way with the host calls seen before
// it, and real files in a temporary user folder. Write failures come from a file-size limit in a
// forked child, which holds even for tests run as root.
#include "support/InProcessPlugin.h"
#include "support/KitFixtures.h"

#include "host/TestHost.h"
#include "kit/KitFile.h"
#include "kit/KitLoader.h"
#include "kit/SampleIndex.h"
#include "kit/Sha256.h"
#include "kit/WavReader.h"
#include "model/ParamTable.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/PalvoroNQProcessor.h"

#include "pluginterfaces/vst/ivstmessage.h"
#include "protocol/NqMessages.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace PalvoroNQ;
using namespace kitfixtures;
using nqhost::ComponentHandler;
using Kind = nqhost::ComponentHandler::Kind;
using Call = nqhost::ComponentHandler::Call;

namespace
{

// Every message recorded on its way with how many host calls the controller had made before it.
class Wiring : public inproc::PluginPair
{
  public:
    Wiring() : PluginPair({.activate = true, .clearHandler = false}) {}
};

// Paths come back relative to the folder and with forward slashes, so they can be compared with
// literals on any system. Folders themselves aren't listed. With the error code a folder that
// doesn't exist gives an empty set instead of an exception, which the tests use for a "samples"
// that may not have been made.
std::set<std::string> filesBelow(const fs::path& folder)
{
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out.insert(it->path().lexically_relative(folder).generic_string());
    return out;
}

// Layers count from 0: layer 2 is the one the tests call layer C, with Source at id 1129 and
// Enabled at 1128.
ParamID sourceId(std::int32_t layer)
{
    return layerParamId(layer, LayerSlot::kSource);
}
ParamID enabledId(std::int32_t layer)
{
    return layerParamId(layer, LayerSlot::kEnabled);
}

// Each test gets its own user folder and its own processor and controller. The operations are run
// on the controller, and the helpers then compare its slots and parameters, the processor's copy
// and the recorded traffic. A test calls fillEverything(), runs one operation, and then calls
// expectKitSent() or expectUnchanged().
class LayerOperationsTest : public ::testing::Test
{
  protected:
    // The index is reached through one shared instance that outlives a test, so it is reset on
    // both sides. The constructor's body runs once profile and wiring exist, the destructor's
    // while they still do.
    LayerOperationsTest() { SampleIndex::instance().resetForTesting(); }
    ~LayerOperationsTest() override { SampleIndex::instance().resetForTesting(); }

    PalvoroNQController& controller() { return *wiring.controller; }

    // A file outside the user folder.
    fs::path libraryFile(const std::string& relative, const Bytes& bytes) const
    {
        const fs::path path = profile.root() / "library" / relative;
        writeFile(path, bytes);
        return path;
    }
    // Only names the folder and doesn't create it, so a test can tell from its absence that an
    // operation stored nothing.
    fs::path samples() const { return profile.user() / "samples"; }
    // With '\n' line ends: the index is a text file in the system's form.
    std::string indexText() const
    {
        return portable::fromSystemLineEnds(readText(profile.user() / "sample-index.txt"));
    }

    // Every layer's Source and Enabled away from what a fill sets, and all slots filled, so that
    // any change shows.
    void fillEverything()
    {
        // A fill sets Source to 0.0 and Enabled to 1.0, so the opposite values are set here. The
        // old slots name files that don't exist, such as "old/3.wav", so a layer left alone has
        // nothing to play.
        for (std::int32_t layer = 0; layer < 4; ++layer)
        {
            controller().setParamNormalized(sourceId(layer), 1.0);
            controller().setParamNormalized(enabledId(layer), 0.0);
            // Writes the slot directly and not through an operation, so no message carries it: the
            // processor first hears of these slots when a later operation sends the whole kit.
            controller().kitState[std::size_t(layer)] =
                KitLayer{true, "old " + std::to_string(layer),
                         "",   false,
                         0.0,  {{1, 127, {{"old/" + std::to_string(layer) + ".wav", "", 0, 0.0}}}}};
        }
        // Must come last: the records then hold only what the operation under test causes, and
        // expectKitSent() can count on exactly one message.
        wiring.clearRecords();
    }

    // The defaulted comparison goes member by member and compares the parameter values exactly,
    // without a tolerance. The processor's kit is kept as its JSON text.
    struct Snapshot
    {
        KitState slots;
        std::vector<double> params;
        std::string processorKit;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot()
    {
        // The parameters are stored layer by layer, so slot s of layer n is at n * kLayerSlotCount
        // + s when a failed comparison has to be read.
        Snapshot s{controller().kitState, {}, wiring.processor->kitStateForTesting()};
        for (std::int32_t layer = 0; layer < 4; ++layer)
            for (std::int32_t slot = 0; slot < kLayerSlotCount; ++slot)
                s.params.push_back(controller().getParamNormalized(layerParamId(layer, slot)));
        return s;
    }

    // Nothing changed since `before`: slots, parameters, the processor's copy, no message and no
    // host call.
    void expectUnchanged(const Snapshot& before)
    {
        // The snapshot alone would miss a kit sent again with the same content, since the
        // processor's text would stay equal; the two empty records rule that out. They hold only
        // if the records were cleared after the last operation, as fillEverything() does.
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(wiring.recorder->messages.empty());
        EXPECT_TRUE(wiring.handler->calls().empty());
    }

    // One kit message with the controller's slots, which the processor now holds, sent after
    // `editsBefore` layers' edits and followed by `editsAfter` layers' edits (Source to Sample,
    // then Enabled on).
    void expectKitSent(const std::vector<std::int32_t>& editsBefore,
                       const std::vector<std::int32_t>& editsAfter)
    {
        // An assertion, because the next line takes the first message. It leaves only this helper;
        // the calling test goes on.
        ASSERT_EQ(wiring.recorder->messages.size(), 1u);
        const inproc::SeenMessage& seen = wiring.recorder->messages[0];
        EXPECT_EQ(seen.id, NqMessages::kSetKit);
        // The text recorded on its way is compared with the slots as they are now, so the message
        // has to carry the finished state: a slot changed after sending would make the two differ.
        EXPECT_EQ(seen.text(NqMessages::kKitJson), serializeKitState(controller().kitState));
        EXPECT_EQ(wiring.processor->kitStateForTesting(), seen.text(NqMessages::kKitJson));
        std::vector<Call> expected;
        // Appends six calls for a layer: begin, perform and end for Source, then the same for
        // Enabled. The order counts, as the whole list is compared below.
        const auto edits = [&](std::int32_t layer)
        {
            for (const auto& [id, value] :
                 {std::pair{sourceId(layer), 0.0}, std::pair{enabledId(layer), 1.0}})
            {
                expected.push_back({Kind::BeginEdit, id});
                expected.push_back({Kind::PerformEdit, id, value});
                expected.push_back({Kind::EndEdit, id});
            }
        };
        for (std::int32_t layer : editsBefore)
            edits(layer);
        // Checked while the list holds only the edits due before the message: 12 calls for the
        // layers {0, 1}, none for an empty list. Moving this line below the next one would count
        // the dirty mark as well.
        EXPECT_EQ(seen.handlerCallsBefore, expected.size());
        // The dirty mark follows the message directly and precedes the later edits. A pick into
        // one layer therefore gives seven calls: this one at index 0 and the six edits at 1 to 6.
        expected.push_back({Kind::SetDirty, 0, 0.0, 1});
        for (std::int32_t layer : editsAfter)
            edits(layer);
        // Equality of the full lists also fails on an extra or repeated host call, not just on a
        // missing one.
        EXPECT_EQ(wiring.handler->calls(), expected);
        for (const auto* layers : {&editsBefore, &editsAfter})
            for (std::int32_t layer : *layers)
            {
                EXPECT_EQ(controller().getParamNormalized(sourceId(layer)), 0.0) << "Sample";
                EXPECT_EQ(controller().getParamNormalized(enabledId(layer)), 1.0);
            }
    }

    // The processor's kit loader has built the last kit it was sent, and that kit plays the
    // layer's slot.
    bool loaderPlays(std::int32_t layer)
    {
        // The loader works on its own thread, so its status is polled every 2 ms for up to 30
        // seconds. False means either that the built kit doesn't play this slot or that the time
        // ran out. The test that expects false first gets true for another layer, which shows that
        // the kit was built.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        KitLoadStatus status;
        while (std::chrono::steady_clock::now() < deadline)
        {
            // "Not loading" alone isn't enough: a generation of 0 is passed over too, so a status
            // from before the first kit isn't taken for an answer.
            if (wiring.processor->kitStatusForTesting(status) && !status.loading &&
                status.kitGeneration > 0)
                return status.slots[std::size_t(layer)].ok;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // The slot a pick or an import of one file has to produce: one zone over 1 to 127 with one
    // sample, whose digest and size are taken from the bytes. The file is given as the slot stores
    // it, either a full path or "samples/..." relative to the user folder.
    static KitLayer oneSample(const std::string& name, const std::string& file, const Bytes& bytes)
    {
        return KitLayer{true,  name, "",
                        false, 0.0,  {{1, 127, {{file, digestOf(bytes), bytes.size(), 0.0}}}}};
    }

    // Declared before wiring, so the temporary folder exists before the plugin pair is made and
    // outlasts it, members being destroyed in reverse order.
    TempProfile profile;
    Wiring wiring;
};

// ---- The copy switch ----------------------------------------------------------------------

TEST_F(LayerOperationsTest, CopySwitchIsOffOnlyForALeadingZero)
{
    const fs::path file = profile.user() / "copy-samples.txt";
    struct Case
    {
        const char* name;
        std::optional<std::string> text;
        bool on;
    };
    // Only a leading zero turns copying off. Text that isn't a number counts as on, just like a
    // missing or empty file, and a line end after the zero makes no difference.
    const Case cases[] = {
        {"missing", std::nullopt, true},
        {"empty", "", true},
        {"not a number", "abc", true},
        {"one", "1", true},
        {"seven", "7", true},
        {"zero", "0", false},
        {"zero, CR LF", "0\r\n", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote; the "missing" case writes nothing and depends on
        // this.
        fs::remove(file);
        if (c.text)
            writeText(file, *c.text);
        EXPECT_EQ(PalvoroNQController::readCopySamplesFlag(), c.on);
    }
    // A folder in its place reads as no switch, and a pipe at once, without waiting for a
    // writer (Windows' folders hold no pipes).
    fs::remove(file);
    // The folder stays empty, so the plain remove() below can take it away again.
    fs::create_directories(file);
    EXPECT_TRUE(PalvoroNQController::readCopySamplesFlag());
    fs::remove(file);
    if (portable::kHasNamedPipes)
    {
        ASSERT_TRUE(portable::makeNamedPipe(file));
        EXPECT_TRUE(PalvoroNQController::readCopySamplesFlag());
        fs::remove(file);
    }
    // Off is written first, so the second pass also shows that writing replaces the old content.
    // The raw text is compared with the system's line ends, since the switch is a text file a user
    // may edit.
    for (const bool on : {false, true})
    {
        PalvoroNQController::writeCopySamplesFlag(on);
        EXPECT_EQ(readText(file), portable::withSystemLineEnds(on ? "1\n" : "0\n"));
        EXPECT_EQ(PalvoroNQController::readCopySamplesFlag(), on);
    }
}

// ---- Picking a file -----------------------------------------------------------------------

TEST_F(LayerOperationsTest, PickWithCopyingOffKeepsTheFileWhereItLies)
{
    // The controller already exists here, so the test also shows that the switch is read at the
    // pick and not once when the plugin is made.
    writeText(profile.user() / "copy-samples.txt", "0\n");
    const Bytes kick = sampleBytes(0.5f);
    const fs::path picked = libraryFile("Drums/kick.wav", kick);
    fillEverything();

    std::string error;
    ASSERT_TRUE(controller().loadSampleFile(2, pathToUtf8(picked), error)) << error;

    // Compares the whole slot, so nothing of the "old 2" contents may remain. With copying off the
    // slot holds the picked file's full path, with forward slashes.
    EXPECT_EQ(controller().kitState[2], oneSample("kick", picked.generic_string(), kick));
    expectKitSent({}, {2});
    EXPECT_TRUE(loaderPlays(2));
    EXPECT_FALSE(loaderPlays(3)) << "its file is missing";
    // Index 0 is the dirty mark and 1 the begin of the Source edit, so 2 is its performed value; 5
    // is the same for Enabled. The literal ids pin the parameter numbers, which the helpers above
    // would follow if they changed.
    EXPECT_EQ(wiring.handler->calls().at(2).id, 1129u) << "Source of layer C";
    EXPECT_EQ(wiring.handler->calls().at(5).id, 1128u) << "Enabled of layer C";
    // Without a copy nothing is entered in the index either, so neither its file nor "samples"
    // appears.
    EXPECT_FALSE(fs::exists(profile.user() / "sample-index.txt"));
    EXPECT_FALSE(fs::exists(samples()));
    EXPECT_EQ(controller().kitState[1].name, "old 1");
}

TEST_F(LayerOperationsTest, PickWithCopyingOnCopiesIntoSamplesOnceByDigest)
{
    // Two files with the same name but different levels, hence different digests: the name alone
    // must not decide whether a sample is already stored.
    const Bytes kick = sampleBytes(0.5f), other = sampleBytes(0.9f);
    const fs::path picked = libraryFile("a/kick.wav", kick);
    const fs::path another = libraryFile("b/kick.wav", other);
    const std::string other8 = digestOf(other).substr(0, 8);

    struct Step
    {
        const char* name;
        fs::path picked;
        const Bytes* bytes;
        std::string stored;
        std::set<std::string> samplesAfter;
    };
    // The steps build on each other and the user folder isn't cleared between them: the second
    // needs the first one's copy, the third needs "kick.wav" to be taken by other bytes, and the
    // fourth picks the stored copy itself. Reordering them changes the expected file sets.
    const Step steps[] = {
        {"first pick copies", picked, &kick, "samples/kick.wav", {"kick.wav"}},
        {"again copies nothing", picked, &kick, "samples/kick.wav", {"kick.wav"}},
        {"another kick.wav gets the digest's digits",
         another,
         &other,
         "samples/kick-" + other8 + ".wav",
         {"kick.wav", "kick-" + other8 + ".wav"}},
        {"a file in samples finds itself",
         samples() / "kick.wav",
         &kick,
         "samples/kick.wav",
         {"kick.wav", "kick-" + other8 + ".wav"}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        fillEverything();
        std::string error;
        ASSERT_TRUE(controller().loadSampleFile(0, pathToUtf8(step.picked), error)) << error;
        // The layer is called "kick" in all four steps, even where the stored file carries the
        // eight digits: the name comes from the picked file, not from the copy.
        EXPECT_EQ(controller().kitState[0], oneSample("kick", step.stored, *step.bytes));
        expectKitSent({}, {0});
        EXPECT_TRUE(loaderPlays(0));
        EXPECT_EQ(filesBelow(samples()), step.samplesAfter);
        EXPECT_EQ(readText(profile.user() / step.stored),
                  std::string(step.bytes->begin(), step.bytes->end()));
        // An index line is the digest, a blank and the path relative to the user folder. The line
        // end is part of the search, so a longer path that merely starts the same wouldn't match.
        EXPECT_NE(indexText().find(digestOf(*step.bytes) + " " + step.stored + "\n"),
                  std::string::npos)
            << indexText();
    }
}

TEST_F(LayerOperationsTest, PickWhoseCopyFailsKeepsThePickedFileAndLeavesNoPart)
{
    const Bytes big = sampleBytes(0.5f, 20000); // 40 KB
    const fs::path picked = libraryFile("big.wav", big);
    // The child makes no kit request: with the processor's loader thread left behind in the
    // parent, a lock it held at the fork would never be released there.
    wiring.controller->disconnect(wiring.recorder.get());
    // The child changes only its own copy of the controller, so the stored path has to come back
    // as the returned text. Files are shared with the parent, which therefore checks the folder
    // itself. The 40 KB sample can't fit under the limit of 4096 bytes, so the copy breaks off
    // while being written.
    const std::string said =
        inChildWithFileSizeLimit(4096,
                                 [&]
                                 {
                                     std::string error;
                                     if (!controller().loadSampleFile(0, pathToUtf8(picked), error))
                                         return "failed: " + error;
                                     return controller().kitState[0].zones.at(0).samples.at(0).file;
                                 });
    // A failed copy doesn't fail the pick: the slot falls back to the picked file's own path, just
    // as with copying off.
    EXPECT_EQ(said, picked.generic_string());
    EXPECT_TRUE(filesBelow(samples()).empty()) << "no truncated copy stays";
    EXPECT_FALSE(fs::exists(profile.user() / "sample-index.txt"));
    // Restores the connection before the fixture takes the wiring down.
    wiring.controller->connect(wiring.recorder.get());
}

TEST_F(LayerOperationsTest, FailedPickOrImportChangesNothing)
{
    Bytes eightBit = sampleBytes(0.5f);
    // In a plain WAV header byte 34 is the low byte of the bits-per-sample field, so 16 becomes 8
    // while the rest of the file stays as it was.
    eightBit[34] = 8; // bits per sample
    const fs::path eightBitFile = libraryFile("eight.wav", eightBit);
    const fs::path missing = profile.root() / "library/none.wav";
    const fs::path good = libraryFile("good.wav", sampleBytes(0.5f));
    // Opening a pipe waits for a writer: picked as a sample or a kit it must be refused at once
    // (on Windows a device name is the file that is none).
    const fs::path pipe = portable::makeNotARegularFile(profile.root() / "library/pipe.wav");
    ASSERT_FALSE(pipe.empty());
    std::string readerText;
    WavData ignored;
    // The expected text is taken from the reader itself: the test then checks that the controller
    // passes it on unchanged without fixing its wording. The check for an empty text keeps that
    // comparison from being meaningless.
    ASSERT_FALSE(readWav(eightBit, ignored, readerText));
    ASSERT_FALSE(readerText.empty());

    struct Case
    {
        const char* name;
        std::function<bool(PalvoroNQController&, std::string&)> run;
        std::string error;
    };
    // There are four slots, so 4 and -1 are the nearest numbers outside them. Such a call fails
    // with no text at all, even with a good file, while a file that can't be used gives a reason.
    const Case cases[] = {
        {"pick an 8-bit file",
         [&](auto& c, auto& e) { return c.loadSampleFile(1, pathToUtf8(eightBitFile), e); },
         readerText},
        {"pick a missing file",
         [&](auto& c, auto& e) { return c.loadSampleFile(1, pathToUtf8(missing), e); },
         "can't read " + pathToUtf8(missing)},
        {"pick a named pipe",
         [&](auto& c, auto& e) { return c.loadSampleFile(1, pathToUtf8(pipe), e); },
         "can't read " + pathToUtf8(pipe)},
        {"relink to a named pipe",
         [&](auto& c, auto& e) { return c.relinkMissingSample(1, pathToUtf8(pipe), e); },
         "can't read " + pathToUtf8(pipe)},
        {"load a named pipe as a kit",
         [&](auto& c, auto& e) { return c.loadKitIntoLayers(pathToUtf8(pipe), e); },
         "can't read " + pathToUtf8(pipe)},
        {"pick into layer 4",
         [&](auto& c, auto& e) { return c.loadSampleFile(4, pathToUtf8(good), e); }, ""},
        {"pick into layer -1",
         [&](auto& c, auto& e) { return c.loadSampleFile(-1, pathToUtf8(good), e); }, ""},
        {"import 8-bit bytes",
         [&](auto& c, auto& e) { return c.importSampleBytes(1, "eight.wav", eightBit, e); },
         readerText},
        {"import into layer 4",
         [&](auto& c, auto& e) { return c.importSampleBytes(4, "good.wav", sampleBytes(0.5f), e); },
         ""},
        {"relink on layer 4",
         [&](auto& c, auto& e) { return c.relinkMissingSample(4, pathToUtf8(good), e); }, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fillEverything();
        const Snapshot before = snapshot();
        std::string error;
        EXPECT_FALSE(c.run(controller(), error));
        EXPECT_EQ(error, c.error);
        expectUnchanged(before);
        // No switch file exists here, so copying is on: the checks show that a file is read and
        // accepted before anything is stored. An empty "samples" folder is allowed to remain.
        EXPECT_FALSE(fs::exists(samples()) && !filesBelow(samples()).empty());
        EXPECT_FALSE(fs::exists(profile.user() / "sample-index.txt"));
    }
}

// A pipe in "samples" under the name a pick or an import would take is not the same sample: the
// digest check must not wait on it, and the copy takes the name with the digest's digits.
TEST_F(LayerOperationsTest, APipeUnderTheTargetsNameInSamplesIsPassedBy)
{
    const Bytes kick = sampleBytes(0.5f), snare = sampleBytes(0.3f);
    const fs::path picked = libraryFile("kick.wav", kick);
    fs::create_directories(samples());
    // Nobody writes to these pipes, so an operation that opened one to compare digests would hang
    // here rather than fail an expectation.
    ASSERT_TRUE(portable::makeNamedPipe(samples() / "kick.wav"));
    ASSERT_TRUE(portable::makeNamedPipe(samples() / "snare.wav"));
    std::string error;
    ASSERT_TRUE(controller().loadSampleFile(0, pathToUtf8(picked), error)) << error;
    EXPECT_EQ(controller().kitState[0].zones.at(0).samples.at(0).file,
              "samples/kick-" + digestOf(kick).substr(0, 8) + ".wav");
    ASSERT_TRUE(controller().importSampleBytes(1, "snare.wav", snare, error)) << error;
    EXPECT_EQ(controller().kitState[1].zones.at(0).samples.at(0).file,
              "samples/snare-" + digestOf(snare).substr(0, 8) + ".wav");
    // As with a pick, the digits go into the file's name and the layer keeps the plain one.
    EXPECT_EQ(controller().kitState[1].name, "snare");
}

// ---- Importing dropped bytes --------------------------------------------------------------

TEST_F(LayerOperationsTest, ImportStoresInSamplesByNameOrDigest)
{
    const Bytes snare = sampleBytes(0.4f), kick = sampleBytes(0.6f), other = sampleBytes(0.8f);
    // Two lengths are in use: twelve digits when the digest replaces the whole name, eight when
    // they are added to a name already taken.
    const std::string snare12 = digestOf(snare).substr(0, 12);
    const std::string kick8 = digestOf(kick).substr(0, 8);
    writeText(profile.user() / "copy-samples.txt", "0"); // importing ignores the switch
    writeFile(samples() / "kick.wav", other);

    fillEverything();
    std::string error;
    ASSERT_TRUE(controller().importSampleBytes(1, "Snare.WAV", snare, error)) << error;
    // "Snare.WAV" isn't kept: both the file and the layer are named by twelve digits of the
    // digest, and the extension is written in small letters.
    EXPECT_EQ(controller().kitState[1], oneSample(snare12, "samples/" + snare12 + ".wav", snare));
    expectKitSent({}, {1});
    EXPECT_TRUE(loaderPlays(1));
    EXPECT_EQ(readText(samples() / (snare12 + ".wav")), std::string(snare.begin(), snare.end()));
    EXPECT_NE(indexText().find(digestOf(snare) + " samples/" + snare12 + ".wav"),
              std::string::npos);

    // The same bytes again are found in place and not written (a time in whole seconds, which
    // every system's file times hold exactly).
    const fs::file_time_type written = std::chrono::floor<std::chrono::seconds>(
        fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The time is set an hour back so that a second write of the same bytes would show as a newer
    // one.
    fs::last_write_time(samples() / (snare12 + ".wav"), written);
    fillEverything();
    // Goes into another layer than before, so two slots may refer to one stored file.
    ASSERT_TRUE(controller().importSampleBytes(3, "Snare.WAV", snare, error)) << error;
    EXPECT_EQ(controller().kitState[3], oneSample(snare12, "samples/" + snare12 + ".wav", snare));
    EXPECT_EQ(fs::last_write_time(samples() / (snare12 + ".wav")), written);

    // kick.wav over another sample: the digits go into the file's name, not the layer's.
    fillEverything();
    ASSERT_TRUE(controller().importSampleBytes(0, "kick.wav", kick, error)) << error;
    EXPECT_EQ(controller().kitState[0], oneSample("kick", "samples/kick-" + kick8 + ".wav", kick));
    expectKitSent({}, {0});
    // The sample that already had the name must keep its bytes; an import doesn't overwrite it.
    EXPECT_EQ(readText(samples() / "kick.wav"), std::string(other.begin(), other.end()));
    EXPECT_EQ(filesBelow(samples()),
              (std::set<std::string>{snare12 + ".wav", "kick.wav", "kick-" + kick8 + ".wav"}));
}

TEST_F(LayerOperationsTest, HostileImportNamesStayDirectlyInSamplesOrAreRefused)
{
    const Bytes bytes = sampleBytes(0.3f);
    const std::string byDigest = digestOf(bytes).substr(0, 12) + ".wav";
    // 296 letters and the 4 of ".wav" make 300 bytes, more than the 255 that common file systems
    // take for one name, so creating the file fails.
    const std::string longName = std::string(296, 'n') + ".wav";
    struct Case
    {
        const char* name;
        std::string given;
        std::string stored; // the file in "samples", or empty when refused
    };
    // Only the part after the last slash or backslash counts, so "../../x.wav" becomes "x.wav".
    // Where that part is empty, has nothing before the extension or can't be a file name, twelve
    // digits of the digest take its place. The text with the NUL is built with its length, 7,
    // because a plain literal would end at the NUL.
    const Case cases[] = {
        {"parent folders", "../../x.wav", "x.wav"},
        {"parent folders, backslashes", "..\\..\\x.wav", "x.wav"},
        {"absolute", "/tmp/x.wav", "x.wav"},
        {"trailing separator", "x.wav/", byDigest},
        {"dot dot", "..", byDigest},
        {"only an extension", ".wav", byDigest},
        {"a NUL byte", std::string("x\0y.wav", 7), byDigest},
        // What Windows reads as a drive, a stream of another file or a device, and only there.
        {"a drive", "C:x.wav", portable::kWindowsFileNames ? byDigest : "C:x.wav"},
        {"a stream", "a:b.wav", portable::kWindowsFileNames ? byDigest : "a:b.wav"},
        {"a device", "con.wav", portable::kWindowsFileNames ? byDigest : "con.wav"},
        {"a port, upper case", "COM1.wav", portable::kWindowsFileNames ? byDigest : "COM1.wav"},
        {"300 bytes", longName, ""},
    };
    // A file left there by something else would make the last check of this test fail.
    fs::remove(fs::temp_directory_path() / "x.wav");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // All cases import the same bytes, so the folder and the index both start empty each time;
        // otherwise an earlier case's file could stand in for the one expected here.
        fs::remove_all(profile.user());
        SampleIndex::instance().resetForTesting();
        fillEverything();
        const Snapshot before = snapshot();
        std::string error;
        const bool ok = controller().importSampleBytes(0, c.given, bytes, error);
        EXPECT_EQ(ok, !c.stored.empty()) << error;
        std::set<std::string> expected;
        if (ok)
        {
            expected = {"Documents/PalvoroWJ/samples/" + c.stored,
                        "Documents/PalvoroWJ/sample-index.txt"};
            EXPECT_EQ(controller().kitState[0].zones.at(0).samples.at(0).file,
                      "samples/" + c.stored);
        }
        else
        {
            EXPECT_EQ(error, "can't write " + pathToUtf8(samples() / longName));
            expectUnchanged(before);
        }
        // Lists from the profile's root and not from "samples", so a file that climbed out with a
        // name such as "../../x.wav" would show up. For the refused name the expected set is
        // empty: no partial file and no index.
        std::set<std::string> all = filesBelow(profile.root());
        std::erase_if(all, [](const std::string& f) { return f.rfind("library/", 0) == 0; });
        EXPECT_EQ(all, expected);
    }
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "x.wav"));
}

TEST_F(LayerOperationsTest, ImportThatCannotBeWrittenWholeLeavesNoFile)
{
    const Bytes big = sampleBytes(0.5f, 20000); // 40 KB
    fillEverything();
    const Snapshot before = snapshot();
    // The slots and records have to be compared inside the child, as the import runs on the
    // child's copy of them; the parent's would look unchanged in any case. The verdict and the
    // error text come back in one string.
    const std::string said = inChildWithFileSizeLimit(
        4096,
        [&]
        {
            std::string error;
            const bool ok = controller().importSampleBytes(0, "big.wav", big, error);
            const bool unchanged = snapshot() == before && wiring.recorder->messages.empty() &&
                                   wiring.handler->calls().empty();
            return std::string(ok ? "ok" : "failed") + (unchanged ? " unchanged " : " changed ") +
                   error;
        });
    EXPECT_EQ(said, "failed unchanged can't write " + pathToUtf8(samples() / "big.wav"));
    EXPECT_TRUE(filesBelow(samples()).empty());
    EXPECT_FALSE(fs::exists(profile.user() / "sample-index.txt"));
}

// ---- Relinking ----------------------------------------------------------------------------

TEST_F(LayerOperationsTest, RelinkPointsMissingReferencesAtTheChosenFile)
{
    const Bytes present = sampleBytes(0.2f), chosen = sampleBytes(0.7f);
    writeFile(samples() / "here.wav", present);
    // Both files hold the same bytes, so only their names can make the two cases below differ.
    const fs::path cFile = libraryFile("found/c.wav", chosen);
    const fs::path bFile = libraryFile("found/b.wav", chosen);
    const std::string absent(64, 'e'); // a digest no file has
    // Three references are missing: a and b have a digest that matches nothing, d has none. The
    // differing last values show whether relinking carries them over.
    const KitSampleRef a{"gone/a.wav", absent, 10, -3.0}, b{"/elsewhere/b.wav", absent, 11, 2.0},
        here{"samples/here.wav", digestOf(present), present.size(), 0.0},
        d{"gone/d.wav", "", 0, -1.0};
    KitLayer slot{true, "Kick", "kits/X/kit.json#Kick",
                  true, 4.0,    {{1, 64, {here, a, b}}, {65, 127, {d}}}};

    // Relinking replaces the path, the digest and the size and keeps the rest of the reference.
    // The path is the chosen file's own, although copying is on by default: nothing is copied into
    // "samples".
    const auto relinked = [&](KitSampleRef ref, const fs::path& file)
    {
        ref.file = file.generic_string();
        ref.sha256 = digestOf(chosen);
        ref.size = chosen.size();
        return ref;
    };
    struct Case
    {
        const char* name;
        fs::path chosen;
        std::vector<KitZone> zones;
    };
    // "c.wav" matches no missing name, so the first missing one of each zone is taken: a, because
    // "here" is found, and d, while b stays missing. "b.wav" matches b, so b alone changes and the
    // second zone is left as it is. The chosen file needn't have the digest the reference
    // recorded.
    const Case cases[] = {
        {"no name matches: the first missing of each zone",
         cFile,
         {{1, 64, {here, relinked(a, cFile), b}}, {65, 127, {relinked(d, cFile)}}}},
        {"the name matches", bFile, {{1, 64, {here, a, relinked(b, bFile)}}, {65, 127, {d}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fillEverything();
        controller().kitState[2] = slot;
        std::string error;
        ASSERT_TRUE(controller().relinkMissingSample(2, pathToUtf8(c.chosen), error)) << error;
        KitLayer expected = slot;
        expected.zones = c.zones;
        EXPECT_EQ(controller().kitState[2], expected);
        // A relink sends the kit and marks the project dirty but leaves Source and Enabled alone,
        // so the only host call is the dirty mark.
        expectKitSent({}, {});
    }

    // All references found, and an empty slot: nothing to do, no text, nothing sent.
    for (const std::int32_t layer : {1, 3})
    {
        fillEverything();
        controller().kitState[1] = KitLayer{true, "Fine", "", false, 0.0, {{1, 127, {here}}}};
        controller().kitState[3] = KitLayer{};
        const Snapshot before = snapshot();
        std::string error;
        EXPECT_FALSE(controller().relinkMissingSample(layer, pathToUtf8(cFile), error));
        EXPECT_EQ(error, "");
        expectUnchanged(before);
    }
}

// ---- Kits into the layers -----------------------------------------------------------------

TEST_F(LayerOperationsTest, LoadingAKitReplacesTheFirstSlotsThenSendsOnce)
{
    // Writes a kit with the given number of layers, named L0, L1 and so on, each with one sample
    // such as "layerA/0.wav". Those files are not made: loading a kit into the layers doesn't
    // depend on them.
    const auto kitWith = [&](const std::string& folder, int layers)
    {
        std::string text = R"({"format":"palvoronq.kit","layers":[)";
        for (int n = 0; n < layers; ++n)
            text += std::string(n ? "," : "") + R"({"name":"L)" + std::to_string(n) +
                    R"(","zones":[{"samples":[{"file":"layerA/)" + std::to_string(n) +
                    R"(.wav"}]}]})";
        const fs::path path = profile.user() / "kits" / folder / "kit.json";
        writeText(path, text + "]}");
        return path;
    };
    struct Case
    {
        const char* name;
        int layers;
        std::vector<std::int32_t> filled;
    };
    // With two layers, slots 2 and 3 keep their old contents; of six, the first four are taken and
    // the others dropped.
    const Case cases[] = {{"two layers", 2, {0, 1}}, {"six layers", 6, {0, 1, 2, 3}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path path = kitWith(c.name, c.layers);
        KitFile kit;
        std::string error;
        // The expected slots come from the same reader the kit file goes through, so the test is
        // about how the slots are filled, not about parsing.
        ASSERT_TRUE(readKitFile(path, kit, error)) << error;
        fillEverything();
        KitState expected = controller().kitState;
        for (std::int32_t n : c.filled)
            expected[std::size_t(n)] = kit.layers[std::size_t(n)];

        ASSERT_TRUE(controller().loadKitIntoLayers(pathToUtf8(path), error)) << error;
        EXPECT_EQ(controller().kitState, expected);
        // Here the edits come before the message, the reverse of a pick: 12 host calls precede it
        // for two layers, 24 for four. The single message then carries all the filled slots
        // together.
        expectKitSent(c.filled, {});
        for (std::int32_t layer = std::int32_t(c.filled.size()); layer < 4; ++layer)
        {
            EXPECT_EQ(controller().getParamNormalized(sourceId(layer)), 1.0);
            EXPECT_EQ(controller().getParamNormalized(enabledId(layer)), 0.0);
        }
    }

    fillEverything();
    const Snapshot before = snapshot();
    // The format name of a kit state is not that of a kit file, and the load must refuse it
    // without touching a slot.
    writeText(profile.user() / "kits/Bad/kit.json", R"({"format":"palvoronq.kit-state"})");
    std::string error;
    EXPECT_FALSE(
        controller().loadKitIntoLayers(pathToUtf8(profile.user() / "kits/Bad/kit.json"), error));
    EXPECT_EQ(error, "not a PalvoroWJ kit (format)");
    expectUnchanged(before);
}

TEST_F(LayerOperationsTest, ClearEmptiesOneSlotAndSendsWithoutEdits)
{
    fillEverything();
    KitState expected = controller().kitState;
    expected[1] = KitLayer{};
    controller().clearLayer(1);
    EXPECT_EQ(controller().kitState, expected);
    expectKitSent({}, {});
    EXPECT_EQ(controller().getParamNormalized(enabledId(1)), 0.0) << "the layer keeps its values";

    fillEverything();
    const Snapshot before = snapshot();
    // A layer outside 0 to 3 is ignored: no message and no dirty mark.
    controller().clearLayer(4);
    expectUnchanged(before);
}

// ---- Saving the layers as a user kit ------------------------------------------------------

TEST_F(LayerOperationsTest, SaveFiltersTheFolderNameAndKeepsTheKitName)
{
    const Bytes kick = sampleBytes(0.5f);
    const fs::path kickFile = libraryFile("kick.wav", kick);
    struct Case
    {
        const char* name;
        std::string given;
        std::string folder; // below "kits", or empty when refused
        std::string error;
    };
    // The folder name keeps only ASCII letters, digits, blanks, "-" and "_", so the dots and
    // slashes of "../../x" drop out and "x" is left. A name of which nothing remains is refused.
    const Case cases[] = {
        {"punctuation dropped", "My Kit!", "My Kit", ""},
        {"only punctuation", "!!!", "", "a kit needs a name"},
        {"only non-ASCII letters", "\xC3\xA9\xC3\xA8\xE6\x97\xA5", "", "a kit needs a name"},
        {"no way out of kits", "../../x", "x", ""},
        {"letters, digits, blanks, - and _ kept", "A-b_9 z", "A-b_9 z", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(profile.user() / "kits");
        fillEverything();
        // Replaces the filled slots, whose files don't exist, with a single layer that has a real
        // file to copy.
        controller().kitState = KitState{};
        controller().kitState[0] = oneSample("kick", pathToUtf8(kickFile), kick);
        const Snapshot before = snapshot();
        std::string error;
        EXPECT_EQ(controller().saveUserKit(c.given, error), c.error.empty());
        EXPECT_EQ(error, c.error);
        // Saving only reads the controller: the slot goes on pointing at the library file and not
        // at the copy in the new kit, and the project isn't marked dirty.
        expectUnchanged(before);
        if (c.folder.empty())
        {
            // A refused name is caught before any folder is made.
            EXPECT_FALSE(fs::exists(profile.user() / "kits"));
            continue;
        }
        const fs::path folder = profile.user() / "kits" / c.folder;
        EXPECT_EQ(filesBelow(profile.user() / "kits"),
                  (std::set<std::string>{c.folder + "/kit.json", c.folder + "/layerA/kick.wav"}));
        // The kit keeps the name as typed, so "My Kit!" stands in the file while its folder is "My
        // Kit".
        EXPECT_EQ(nlohmann::json::parse(readText(folder / "kit.json"))["name"], c.given);
    }

    fs::remove_all(profile.user() / "kits");
    fillEverything();
    controller().kitState = KitState{};
    std::string error;
    // The name is fine here, so the refusal comes from the empty slots, again before "kits" is
    // created.
    EXPECT_FALSE(controller().saveUserKit("Empty", error));
    EXPECT_EQ(error, "no Sample layer has samples");
    EXPECT_FALSE(fs::exists(profile.user() / "kits"));
}

// ---- Without a user folder ----------------------------------------------------------------

// Changes the working directory for one test and puts it back.
class WorkingDirectory
{
  public:
    // The old folder is stored in the initializer list, before the body changes to the new one.
    explicit WorkingDirectory(const fs::path& folder) : previous(fs::current_path())
    {
        fs::current_path(folder);
    }
    ~WorkingDirectory() { fs::current_path(previous); }

  private:
    fs::path previous;
};

// Not a fixture test, since the fixture's profile has a user folder; the index is therefore reset
// by hand at both ends. The working directory is changed after the profile is made and so put back
// before the profile goes.
TEST(LayerOperationsWithoutUserFolder, PickKeepsTheFileAndImportAndSaveFail)
{
    TempProfile profile(/*withProfile=*/false);
    SampleIndex::instance().resetForTesting();
    // A path built without a user folder could turn out relative and land in the working
    // directory, so an empty one is made to catch such files.
    const fs::path work = profile.root() / "work";
    fs::create_directories(work);
    const WorkingDirectory inWork(work);
    Wiring wiring;
    PalvoroNQController& controller = *wiring.controller;
    const Bytes kick = sampleBytes(0.5f);
    const fs::path picked = profile.root() / "kick.wav";
    writeFile(picked, kick);

    // With nowhere to keep the switch, writing it has no effect and reading gives the default, on.
    PalvoroNQController::writeCopySamplesFlag(false);
    EXPECT_TRUE(PalvoroNQController::readCopySamplesFlag());

    std::string error;
    ASSERT_TRUE(controller.loadSampleFile(0, pathToUtf8(picked), error)) << error;
    // Copying is on but there is no "samples" to copy to, so the pick still succeeds and keeps the
    // file where it lies.
    EXPECT_EQ(controller.kitState[0].zones.at(0).samples.at(0).file, picked.generic_string());

    // The pick above sent a kit, and its records have to go before the check that the failing
    // calls send nothing.
    wiring.clearRecords();
    const KitState before = controller.kitState;
    EXPECT_FALSE(controller.importSampleBytes(1, "snare.wav", kick, error));
    EXPECT_EQ(error, "can't write snare.wav");
    EXPECT_FALSE(controller.saveUserKit("My Kit!", error));
    // The text names the filtered folder, without the "!", so the name had passed the filter and
    // it was the creation that failed.
    EXPECT_EQ(error, "can't create My Kit");
    EXPECT_EQ(controller.kitState, before);
    EXPECT_TRUE(wiring.recorder->messages.empty());

    EXPECT_EQ(filesBelow(profile.root()), (std::set<std::string>{"kick.wav"}));
    // Needs its own check: the list above contains only files, so it can't show a folder made
    // inside the working directory.
    EXPECT_TRUE(fs::is_empty(work));
    SampleIndex::instance().resetForTesting();
}

} // namespace
