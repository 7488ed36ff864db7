// Kit folders under Wine with a user folder and sample names outside ASCII: a kit saved with such
// a sample and read back keeps every name as it was, on disk (UTF-16) and in "kit.json" (UTF-8).
// The fixture makes and checks its files through the wide system calls alone, so a path that
// went through the ANSI code page anywhere in between shows as a missing file or a wrong name.
#include "core/UserFolder.h"
#include "kit/KitFile.h"
#include "kit/SampleIndex.h"
#include "kit/WavReader.h"
#include "support/Portable.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace PalvoroNQ;

std::string utf8(const char8_t* text)
{
    return reinterpret_cast<const char*>(text);
}

// A 16-bit mono WAV of a few frames at 48 kHz.
std::vector<std::uint8_t> smallWav()
{
    const std::int16_t frames[] = {0, 16384, -16384, 8192};
    const std::uint32_t dataBytes = sizeof frames;
    std::vector<std::uint8_t> out;
    auto text = [&](const char* four) { out.insert(out.end(), four, four + 4); };
    auto u32 = [&](std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v)
    {
        out.push_back(std::uint8_t(v));
        out.push_back(std::uint8_t(v >> 8));
    };
    text("RIFF");
    u32(36 + dataBytes);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(48000 * 2);
    u16(2);
    u16(16);
    text("data");
    u32(dataBytes);
    for (const std::int16_t frame : frames)
        u16(std::uint16_t(frame));
    return out;
}

bool writeWide(const std::wstring& name, const std::vector<std::uint8_t>& bytes)
{
    FILE* file = _wfopen(name.c_str(), L"wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

std::vector<std::uint8_t> readWide(const std::wstring& name)
{
    std::vector<std::uint8_t> out;
    FILE* file = _wfopen(name.c_str(), L"rb");
    if (file == nullptr)
        return out;
    std::uint8_t buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        out.insert(out.end(), buffer, buffer + n);
    std::fclose(file);
    return out;
}

// A profile folder of its own, itself named outside ASCII, as USERPROFILE for the test.
class KitPathsWindows : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        profile = portable::makeTempFolder(u8"palvoro-prof\u00EDl").native();
        ASSERT_FALSE(profile.empty());
        user = profile + L"\\Documents\\PalvoroWJ";
        ASSERT_TRUE(fs::create_directories(fs::path(user + L"\\samples\\Kicks \u00FC")));
        ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", profile.c_str()));
        SampleIndex::instance().resetForTesting();
    }
    void TearDown() override
    {
        SampleIndex::instance().resetForTesting();
        SetEnvironmentVariableW(L"USERPROFILE", nullptr);
        fs::remove_all(fs::path(profile), ignored);
    }

    std::wstring profile;
    std::wstring user;
    std::error_code ignored;
};

TEST_F(KitPathsWindows, KitSavedWithASampleNamedOutsideAsciiReadsBackUnchanged)
{
    const std::vector<std::uint8_t> wav = smallWav();
    ASSERT_TRUE(writeWide(user + L"\\samples\\Kicks \u00FC\\Bass drum \u4F4E\u97F3.wav", wav));

    // The user folder's texts are UTF-8 of the wide profile, never its ANSI form.
    EXPECT_EQ(pathToGenericUtf8(documentsFolderPath()), pathToGenericUtf8(fs::path(user)));

    KitState slots;
    slots[0].present = true;
    slots[0].name = "Kick";
    KitZone zone;
    zone.samples.push_back({utf8(u8"samples/Kicks ü/Bass drum 低音.wav"), "", 0, 0.0});
    slots[0].zones.push_back(zone);

    const fs::path kitFolder = documentsFolderPath() / "kits" / utf8ToPath(utf8(u8"Kit ü"));
    std::string error;
    ASSERT_TRUE(writeKitFolder(kitFolder, utf8(u8"Kit ü"), slots, error)) << error;

    // The copy landed under its own UTF-16 name, with the sample's bytes.
    const std::wstring copy = user + L"\\kits\\Kit \u00FC\\layerA\\Bass drum \u4F4E\u97F3.wav";
    EXPECT_NE(GetFileAttributesW(copy.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(readWide(copy), wav);

    KitFile kit;
    ASSERT_TRUE(readKitFile(utf8ToPath(pathToUtf8(kitFolder / "kit.json")), kit, error)) << error;
    EXPECT_EQ(kit.name, utf8(u8"Kit ü"));
    ASSERT_EQ(kit.layers.size(), 1u);
    EXPECT_EQ(kit.layers[0].kit, utf8(u8"kits/Kit ü/kit.json#Kick"));
    ASSERT_EQ(kit.layers[0].zones.size(), 1u);
    ASSERT_EQ(kit.layers[0].zones[0].samples.size(), 1u);
    const KitSampleRef& ref = kit.layers[0].zones[0].samples[0];
    EXPECT_EQ(ref.file, utf8(u8"kits/Kit ü/layerA/Bass drum 低音.wav"));

    // The stored text names the copy again, and the copy decodes as the sample did.
    const fs::path found = resolveSamplePath(ref);
    std::error_code sameError;
    EXPECT_TRUE(fs::equivalent(found, fs::path(copy), sameError)) << pathToUtf8(found);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(readWholeFile(found, bytes, kMaxKitFileBytes));
    WavData data;
    ASSERT_TRUE(readWav(bytes.data(), bytes.size(), data, error)) << error;
    EXPECT_EQ(data.channelData[0].size(), 4u);
    EXPECT_EQ(pathToUtf8(found.filename()), utf8(u8"Bass drum 低音.wav"));
}

} // namespace
