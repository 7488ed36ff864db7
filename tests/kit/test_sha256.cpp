/*
 * Checks SHA-256 digests of messages and files, and the sample file lookup that goes by existence
 * and size. Known digests pin down the results, and the block functions are also compared with
 * each other from the same starting state, so that a slip in one shows as a difference. The file
 * tests work in a temporary folder, and those for hashing preset their outputs with marker values,
 * which makes a write on failure visible. The last test points the user profile at such a folder
 * before it looks anything up.
 */
#include "kit/Sha256.h"
#include "support/Portable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace PalvoroNQ;
namespace fs = std::filesystem;

namespace
{

std::string digestOf(const std::string& text)
{
    return sha256Hex(text.data(), text.size());
}

// A fresh folder below the system's temporary folder, removed with the fixture.
class TempFolder
{
  public:
    TempFolder()
    {
        std::random_device seed;
        // The random number keeps test runs apart that share the system's temporary folder.
        path_ = fs::temp_directory_path() / ("palvoro-sha256-" + std::to_string(seed()));
        fs::create_directories(path_);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        // The overload with an error code reports a failed removal instead of throwing, and an
        // exception leaving a destructor would end the program.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

    fs::path write(const std::string& name, const std::string& bytes) const
    {
        const fs::path file = path_ / name;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // when its path is returned. Binary mode keeps the byte count exact where text mode would
        // translate line ends.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

  private:
    fs::path path_;
};

} // namespace

TEST(Sha256, PublishedVectorsAndPaddingBoundaries)
{
    struct Case
    {
        const char* name;
        std::string message;
        const char* digest;
    };
    // The marker byte and the eight-byte length add at least 9 bytes to a message. So 64 a's need
    // a second block for padding alone, and 120 a's, 129 bytes with these, need a third.
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two-block 56 bytes", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"112 bytes",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // 55 bytes still fit the marker and the length into one final block, 56 do not.
        {"55 a", std::string(55, 'a'),
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 a", std::string(56, 'a'),
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"63 a", std::string(63, 'a'),
         "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"64 a", std::string(64, 'a'),
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"65 a", std::string(65, 'a'),
         "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {"120 a", std::string(120, 'a'),
         "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {"million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Words 0, 1 and 7 of this digest begin with a zero digit.
        {"leading zeros", "2398",
         "02f7cd8e067c019d51c9d30640856b1af5f12ab6331f17072fd348e200c0756a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(digestOf(c.message), c.digest) << c.name;
}

TEST(Sha256, NullBufferOfLengthZeroIsTheEmptyMessage)
{
    EXPECT_EQ(sha256Hex(nullptr, 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, BlockFunctionsAgree)
{
    std::mt19937 random(7);
    // An odd number of blocks, so a function that took them in pairs would also have to handle a
    // single last one.
    std::vector<std::uint8_t> data(64 * 37);
    for (auto& byte : data)
        byte = std::uint8_t(random());

    // The reference result, carried from block to block by 37 single calls. The functions update
    // the state in place, so each run below starts from a fresh copy of the initial state.
    Sha256State oneByOne = kSha256InitialState;
    for (std::size_t n = 0; n < 37; ++n)
        sha256Block(oneByOne, data.data() + 64 * n);

    Sha256State portable = kSha256InitialState;
    sha256BlocksPortable(portable, data.data(), 37);
    EXPECT_EQ(portable, oneByOne);

    Sha256State run = kSha256InitialState;
    sha256Blocks(run, data.data(), 37);
    EXPECT_EQ(run, oneByOne);

    // The hardware function needs processor instructions that may be absent, so it is called only
    // after this check. Elsewhere the comparison is left out and the test still passes.
    if (sha256HardwareSupported())
    {
        Sha256State hardware = kSha256InitialState;
        sha256BlocksHardware(hardware, data.data(), 37);
        EXPECT_EQ(hardware, portable);
    }
}

TEST(Sha256, PortableBlocksMatchThePublishedDigest)
{
    // "abc" padded into its single final block.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The last eight bytes hold the message length in bits, highest byte first. Three bytes are 24
    // bits, which fit into the lowest byte, and the initializer has already set the other seven to
    // zero.
    block[63] = 24;
    Sha256State state = kSha256InitialState;
    sha256BlocksPortable(state, block, 1);
    EXPECT_EQ(sha256StateHex(state),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256HashFile, ReadsDigestAndLengthOrLeavesOutputsUnchanged)
{
    TempFolder folder;
    std::string digest = "unchanged";
    std::uint64_t size = 77;

    EXPECT_FALSE(hashFile(folder.path() / "missing.wav", digest, size));
    EXPECT_EQ(digest, "unchanged");
    EXPECT_EQ(size, 77u);

    EXPECT_FALSE(hashFile(folder.path(), digest, size)) << "a folder is not a file";
    EXPECT_EQ(digest, "unchanged");

    // An empty file is a success with length 0, so only the return value tells a failure, not the
    // size.
    ASSERT_TRUE(hashFile(folder.write("empty.wav", ""), digest, size));
    EXPECT_EQ(digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(size, 0u);

    ASSERT_TRUE(hashFile(folder.write("abc.wav", "abc"), digest, size));
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(size, 3u);
}

TEST(Sha256HashFile, RefusesAFileOneByteOverTheLimit)
{
    TempFolder folder;
    const fs::path file = folder.write("huge.wav", "");
    // Sparse: no disk space and, since the size is refused first, no memory either.
    fs::resize_file(file, kMaxHashedFileBytes + 1);
    std::string digest = "unchanged";
    std::uint64_t size = 5;
    EXPECT_FALSE(hashFile(file, digest, size));
    EXPECT_EQ(digest, "unchanged");
    EXPECT_EQ(size, 5u);
}

TEST(Sha256MatchingSampleFile, ChecksExistenceAndExpectedSize)
{
    TempFolder folder;
    const fs::path file = folder.write("kick.wav", std::string(999, 'x'));
    const std::string stored = file.string();
    const std::string missing = (folder.path() / "missing.wav").string();

    // An expected size of 0 accepts a file of any length: the 999-byte file matches 0 and 999 but
    // not 1000.
    EXPECT_EQ(matchingSampleFile(stored, 0), file);
    EXPECT_EQ(matchingSampleFile(stored, 999), file);
    EXPECT_TRUE(matchingSampleFile(stored, 1000).empty());
    EXPECT_TRUE(matchingSampleFile(missing, 0).empty());
    EXPECT_TRUE(matchingSampleFile(missing, 1000).empty());
}

TEST(Sha256MatchingSampleFile, RelativeTextsLieBelowTheUserFolder)
{
    TempFolder profile;
    // u8string gives char8_t elements, which do not convert to std::string as a whole. Copying
    // them one by one keeps the UTF-8 bytes.
    const std::u8string profileText = profile.path().u8string();
    // A named object, so that it lasts until the end of the test and covers each lookup below.
    const portable::ScopedEnv userProfile("USERPROFILE",
                                          std::string(profileText.begin(), profileText.end()));

    const fs::path samples = profile.path() / "Documents" / "PalvoroWJ" / "samples";
    // An output stream does not create missing folders, so they have to exist before the file is
    // written.
    fs::create_directories(samples);
    std::ofstream(samples / "kick.wav", std::ios::binary) << std::string(1000, 'k');

    EXPECT_EQ(matchingSampleFile("samples/kick.wav", 1000), samples / "kick.wav");
    // The same file with a wrong size, then a missing file with no size given: both come back
    // empty.
    EXPECT_TRUE(matchingSampleFile("samples/kick.wav", 999).empty());
    EXPECT_TRUE(matchingSampleFile("samples/snare.wav", 0).empty());
}
