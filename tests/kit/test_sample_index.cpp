/*
 * Checks how a kit's sample reference becomes a file: first through its path, then through its
 * digest and a text index that maps digests to paths. The fixture tests put small files into a
 * temporary profile, call the process-wide SampleIndex and compare the returned path or the index
 * file's text. Because that instance outlives a test, its memory is reset before a test uses it,
 * and a reset also stands in for a new process. The last two tests feed text straight to the line
 * reader and need no files.
 */
#include "support/KitFixtures.h"

#include "kit/SampleIndex.h"
#include "kit/Sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace PalvoroNQ;
using namespace kitfixtures;

namespace
{

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

class SampleIndexTest : public ::testing::Test
{
  protected:
    // The profile member is built before SetUp and destroyed after TearDown, so both resets run
    // while the temporary folders exist.
    void SetUp() override { SampleIndex::instance().resetForTesting(); }
    void TearDown() override { SampleIndex::instance().resetForTesting(); }

    // Writes a file below the user folder and returns its digest.
    std::string userFile(const std::string& relative, const std::string& content)
    {
        writeFile(profile.user() / relative, bytesOf(content));
        return digestOf(bytesOf(content));
    }
    std::string stored(const fs::path& path) const
    {
        // An empty path means that nothing was found. It stays empty, so one string comparison
        // covers both hits and misses.
        return path.empty() ? std::string() : relativeToDocuments(path);
    }
    // With '\n' line ends: the index is a text file in the system's form.
    std::string indexText() const
    {
        return portable::fromSystemLineEnds(readText(sampleIndexPath()));
    }

    TempProfile profile;
};

TEST_F(SampleIndexTest, ResolutionTriesOwnPathEarlierFolderProductFoldersThenDigest)
{
    userFile("kits/Funk/kick.wav", "kick");
    userFile("samples/snare.wav", "snare");
    userFile("samples/only-by-digest.wav", "hashed");
    writeFile(profile.legacy() / "old/tom.wav", bytesOf("tom"));
    // A directory with a sample's name: existence alone must not be enough for a match.
    fs::create_directories(profile.user() / "samples/folder.wav");
    const std::string absoluteLegacy = (profile.legacy() / "old/tom.wav").generic_string();
    // No test step adds this file to the index, so the first case that relies on the digest can
    // succeed only through a scan.
    const std::string hashed = digestOf(bytesOf("hashed"));

    struct Case
    {
        const char* name;
        KitSampleRef ref;
        std::string expected; // stored path text of the result, empty for none
    };
    // In the first case neither the digest of 64 'a's nor the 99 fits the four-byte kick.wav, yet
    // its path wins. For a foreign path, the part after a product folder name is tried below the
    // user folder. With both names in it, PalvoroWJ gives "nothing/PalvoroNQ/samples/snare.wav",
    // which does not exist, and then PalvoroNQ gives "samples/snare.wav", which does.
    const Case cases[] = {
        {"own path, digest not compared",
         {"kits/Funk/kick.wav", std::string(64, 'a'), 99, 0},
         "kits/Funk/kick.wav"},
        {"relative path found under the earlier folder", {"old/tom.wav", "", 0, 0}, absoluteLegacy},
        {"absolute path is never tried under the earlier folder",
         {"/elsewhere/old/tom.wav", "", 0, 0},
         ""},
        {"another computer's user folder",
         {"C:/Users/someone/Documents/PalvoroWJ/kits/Funk/kick.wav", "", 0, 0},
         "kits/Funk/kick.wav"},
        {"the earlier product folder name",
         {"/home/x/PalvoroNQ/samples/snare.wav", "", 0, 0},
         "samples/snare.wav"},
        {"both names: each first occurrence in turn",
         {"/a/PalvoroWJ/nothing/PalvoroNQ/samples/snare.wav", "", 0, 0},
         "samples/snare.wav"},
        {"case matters in the product name", {"/a/palvorowj/samples/snare.wav", "", 0, 0}, ""},
        {"a folder is not a sample", {"samples/folder.wav", "", 0, 0}, ""},
        {"empty file with a digest reaches the index",
         {"", hashed, 6, 0},
         "samples/only-by-digest.wav"},
        {"stale path with a digest",
         {"gone/moved.wav", hashed, 0, 0},
         "samples/only-by-digest.wav"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stored(resolveSamplePath(c.ref)), c.expected) << c.name;
    // Asked directly too, with size 0, so that a size comparison cannot be the reason for the
    // refusal.
    EXPECT_TRUE(matchingSampleFile("samples/folder.wav", 0).empty());
}

TEST_F(SampleIndexTest, ReferenceWithoutDigestNeverTouchesTheIndex)
{
    // Gives a scan something to record, so that the missing index file at the end shows that no
    // scan took place.
    userFile("samples/a.wav", "a");
    EXPECT_TRUE(resolveSamplePath(KitSampleRef{"samples/missing.wav", "", 0, 0}).empty());
    EXPECT_FALSE(fs::exists(sampleIndexPath()));
}

TEST_F(SampleIndexTest, MovedAndRenamedFileIsFoundByDigestThenWithoutAScan)
{
    const std::string digest = userFile("samples/kick.wav", "the kick");
    // Records the old path, which the rename below makes stale. The lookup cannot answer from this
    // entry and has to scan.
    SampleIndex::instance().add(digest, profile.user() / "samples/kick.wav");
    fs::create_directories(profile.user() / "samples/drums");
    fs::rename(profile.user() / "samples/kick.wav", profile.user() / "samples/drums/Kick 2.wav");
    userFile("kits/K/other.WAV", "upper-case extension");
    userFile("kits/K/skip.wave", "not a wav name");
    fs::create_directories(profile.user() / "captures/dir.wav");

    // The size is that of "the kick", 8 bytes. other.WAV has 20 bytes, so the scan can pass over
    // it without reading it.
    const fs::path found = SampleIndex::instance().findSampleByHash(digest, 8);
    EXPECT_EQ(stored(found), "samples/drums/Kick 2.wav");
    const std::string afterScan = indexText();
    EXPECT_NE(afterScan.find(digest + " samples/drums/Kick 2.wav\n"), std::string::npos);
    // The size matched only the moved file, so nothing else was hashed.
    EXPECT_EQ(afterScan.find("other.WAV"), std::string::npos);

    // A size-0 lookup hashes every unindexed ".wav" (any case), nothing else.
    const std::string upper = digestOf(bytesOf("upper-case extension"));
    EXPECT_EQ(stored(SampleIndex::instance().findSampleByHash(upper, 0)), "kits/K/other.WAV");
    const std::string full = indexText();
    EXPECT_EQ(full.find("skip.wave"), std::string::npos);
    EXPECT_EQ(full.find("dir.wav"), std::string::npos);

    // Indexed and still matching: found without a scan, so a new file stays unindexed.
    userFile("samples/new.wav", "new");
    // A rewrite with the same entries would leave the text equal, so the write time is compared as
    // well.
    const auto written = fs::last_write_time(sampleIndexPath());
    EXPECT_EQ(stored(SampleIndex::instance().findSampleByHash(digest, 8)),
              "samples/drums/Kick 2.wav");
    EXPECT_EQ(indexText(), full);
    EXPECT_EQ(fs::last_write_time(sampleIndexPath()), written);
}

TEST_F(SampleIndexTest, IndexedFileOfAnotherSizeCausesAScanThatMayFindNothing)
{
    const std::string digest = userFile("samples/a.wav", "aaaa");
    SampleIndex::instance().add(digest, profile.user() / "samples/a.wav");
    // The path stays indexed while its content grows from 4 to 16 bytes. The entry then fails the
    // size check in the lookup for 4 bytes, which leads to the scan.
    userFile("samples/a.wav", "changed contents");
    userFile("kits/k/b.wav", "bbbb"); // the right size, another digest
    EXPECT_TRUE(SampleIndex::instance().findSampleByHash(digest, 4).empty());
    // The scan hashed the new file of that size; an indexed path is not hashed again.
    const std::string text = indexText();
    EXPECT_NE(text.find(digestOf(bytesOf("bbbb")) + " kits/k/b.wav"), std::string::npos);
    // The outdated entry stays in the file: failing the size check neither removes nor updates it.
    EXPECT_NE(text.find(digest + " samples/a.wav"), std::string::npos);
    EXPECT_EQ(text.find(digestOf(bytesOf("changed contents"))), std::string::npos);
}

TEST_F(SampleIndexTest, MissingIndexFileIsReadOncePerProcess)
{
    const std::string digest = digestOf(bytesOf("elsewhere"));
    writeFile(profile.user() / "other/x.wav", bytesOf("elsewhere")); // not a scanned folder
    EXPECT_TRUE(SampleIndex::instance().findSampleByHash(digest, 0).empty());
    // This line would give a hit if it were read, since other/x.wav exists and has this digest.
    // The next lookup still finds nothing, because the absence of the file was remembered.
    writeText(sampleIndexPath(), digest + " other/x.wav\n");
    EXPECT_TRUE(SampleIndex::instance().findSampleByHash(digest, 0).empty());
    // A fresh process (here: a reset index) reads it.
    SampleIndex::instance().resetForTesting();
    // An indexed path may lie outside the scanned folders, so this hit can come only from reading
    // the file.
    EXPECT_EQ(stored(SampleIndex::instance().findSampleByHash(digest, 0)), "other/x.wav");
}

TEST_F(SampleIndexTest, APipeInTheIndexFilesPlaceReadsAsNoIndexWithoutWaiting)
{
    const std::string digest = digestOf(bytesOf("elsewhere"));
    writeFile(profile.user() / "other/x.wav", bytesOf("elsewhere")); // not a scanned folder
    fs::create_directories(sampleIndexPath().parent_path());
    // On POSIX systems, opening a pipe for reading normally blocks until a writer appears, and
    // there is none here. A lookup that simply opened the path would hang instead of failing.
    ASSERT_TRUE(portable::makeNamedPipe(sampleIndexPath()));
    EXPECT_TRUE(SampleIndex::instance().findSampleByHash(digest, 0).empty());
}

TEST_F(SampleIndexTest, AFolderInTheIndexFilesPlaceReadsAsNoIndex)
{
    const std::string digest = digestOf(bytesOf("elsewhere"));
    writeFile(profile.user() / "other/x.wav", bytesOf("elsewhere"));
    // The inner folder makes a replacement of the directory visible: it must still be there after
    // the lookup.
    fs::create_directories(sampleIndexPath() / "inside");
    EXPECT_TRUE(SampleIndex::instance().findSampleByHash(digest, 0).empty());
    EXPECT_TRUE(fs::is_directory(sampleIndexPath() / "inside"));
}

TEST_F(SampleIndexTest, PathWithALineBreakIsNotIndexed)
{
    const std::string digest = userFile("samples/two\nlines.wav", "odd name");
    // Written out, this entry would break after "samples/two" and read back as the digest with a
    // wrong path, followed by a stray line. The scan in the lookup below has to leave the file out
    // too, although its content matches.
    SampleIndex::instance().add(digest, profile.user() / "samples/two\nlines.wav");
    EXPECT_EQ(indexText().find("lines.wav"), std::string::npos);
    EXPECT_TRUE(SampleIndex::instance().findSampleByHash(digest, 0).empty());
    EXPECT_EQ(indexText().find("lines.wav"), std::string::npos);
}

TEST(SampleIndexWithoutUserFolder, FindsAndWritesNothing)
{
    SampleIndex::instance().resetForTesting();
    // Kept for the end of the test, because the current directory belongs to the whole process and
    // later tests share it.
    const fs::path cwd = fs::current_path();
    TempProfile profile(false);
    // With samples and kits below the current directory, an empty user folder joined with
    // "samples/a.wav" would name a real file. The lookups must still find nothing.
    fs::current_path(profile.root());
    writeFile(profile.root() / "samples/a.wav", bytesOf("a"));
    writeFile(profile.root() / "kits/k/a.wav", bytesOf("a"));
    const std::string digest = digestOf(bytesOf("a"));
    EXPECT_TRUE(sampleIndexPath().empty());
    EXPECT_TRUE(SampleIndex::instance().findSampleByHash(digest, 0).empty());
    SampleIndex::instance().add(digest, profile.root() / "samples/a.wav");
    EXPECT_TRUE(resolveSamplePath(KitSampleRef{"samples/a.wav", digest, 0, 0}).empty());
    EXPECT_FALSE(fs::exists(profile.root() / "sample-index.txt"));
    fs::current_path(cwd);
}

TEST(SampleIndexLines, ReaderTable)
{
    const std::string d1(64, '1');
    const std::string d2(64, '2');
    struct Case
    {
        const char* name;
        std::string text;
        std::map<std::string, std::string> byHash;
    };
    // A digest must start its line and have exactly 64 characters; with 63, 65 or a leading blank
    // the line is dropped. Blanks after the digest are skipped up to the first character of the
    // path, and a carriage return before the line end is not part of the path.
    const Case cases[] = {
        {"plain line", d1 + " samples/a.wav\n", {{d1, "samples/a.wav"}}},
        {"63-character digest", std::string(63, '1') + " a.wav\n", {}},
        {"65-character digest", std::string(65, '1') + " a.wav\n", {}},
        {"digest without path", d1 + "\n" + d2 + "   \n", {}},
        {"blanks inside the path kept, run after the digest skipped",
         d1 + " \t My Kit/a b.wav\n",
         {{d1, "My Kit/a b.wav"}}},
        {"CRLF line ends", d1 + " a.wav\r\n" + d2 + " b.wav\r\n", {{d1, "a.wav"}, {d2, "b.wav"}}},
        {"blank lines and a leading blank", "\n\n " + d1 + " a.wav\n", {}},
        {"later line wins", d1 + " a.wav\n" + d1 + " b.wav\n", {{d1, "b.wav"}}},
        {"last line without its end", d1 + " a.wav", {{d1, "a.wav"}}},
    };
    for (const Case& c : cases)
    {
        std::map<std::string, std::string> byHash, byPath;
        std::istringstream in(c.text);
        SampleIndex::readLines(in, byHash, byPath);
        EXPECT_EQ(byHash, c.byHash) << c.name;
        // If a path were missing from byPath, the subscript would insert an empty digest and the
        // comparison would fail. Paths replaced by a later line are not looked up, so the loop
        // says nothing about them.
        for (const auto& [digest, path] : byHash)
            EXPECT_EQ(byPath[path], digest) << c.name;
    }
}

TEST(SampleIndexLines, TruncatedAndMutatedFilesGiveOnlyWellFormedEntries)
{
    std::string text;
    for (int i = 0; i < 6; ++i)
        text += std::string(64, static_cast<char>('a' + i)) + " kits/k " + std::to_string(i) +
                ".wav\r\n";
    // The least that must hold for arbitrary bytes. Hex digits are not required, only 64
    // characters without white space.
    const auto wellFormed = [](const std::map<std::string, std::string>& byHash)
    {
        for (const auto& [digest, path] : byHash)
        {
            if (digest.size() != 64 || path.empty() || path.find('\n') != std::string::npos)
                return false;
            // Mutated bytes above 127 can be negative as plain char, for which isspace is
            // undefined, hence the cast.
            for (char c : digest)
                if (std::isspace(static_cast<unsigned char>(c)))
                    return false;
        }
        return true;
    };
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
    {
        std::map<std::string, std::string> byHash, byPath;
        std::istringstream in(text.substr(0, cut));
        SampleIndex::readLines(in, byHash, byPath);
        EXPECT_TRUE(wellFormed(byHash)) << "cut at " << cut;
        // A whole line takes 79 bytes, so dividing by 70 and adding one for a cut line gives a
        // loose upper bound: the full 474 bytes allow 7 entries and hold 6.
        EXPECT_LE(byHash.size(), cut / 70 + 1);
    }
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round)
    {
        std::string mutated = text;
        // A changed byte can remove a line end or create one, so the number of entries is not
        // checked here, only their form.
        for (int flips = 0; flips < 4; ++flips)
            mutated[random() % mutated.size()] = static_cast<char>(random() % 256);
        std::map<std::string, std::string> byHash, byPath;
        std::istringstream in(mutated);
        SampleIndex::readLines(in, byHash, byPath);
        EXPECT_TRUE(wellFormed(byHash)) << "round " << round;
    }
}

} // namespace
