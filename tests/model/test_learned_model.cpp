/*
 * Checks the two binary blobs that hold a learned model: a 400-byte fingerprint, and a template
 * made of a 12-byte header plus one float per value. The tests build a model in code, write it
 * out, look at single fields by byte offset and read it back. Damaged blobs are made by patching
 * or resizing a good one. Each reader fills just its own half of the model, so the halves load
 * independently, and in the failure tables a rejected blob must leave the target model as it was.
 */
#include "model/LearnedModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

using namespace PalvoroNQ;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Copies with memcpy because fields need not be aligned: the fingerprint's rate is a double at
// offset 4. There is no bounds check, so the tests assert the blob size before they read.
template <class T> T readAt(const Bytes& b, std::size_t offset)
{
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v); // the test machine is little-endian
    return v;
}

// T decides how many bytes are overwritten, which is why calls with literals name it. The blob
// must already reach offset + sizeof(T), since nothing grows here.
template <class T> void writeAt(Bytes& b, std::size_t offset, T v)
{
    std::memcpy(b.data() + offset, &v, sizeof v);
}

// Moves the rate, window, flags, counts and statistics away from their defaults, so a field that a
// writer or reader drops shows up as a difference in the round trip.
LearnedModel populatedModel()
{
    LearnedModel m;
    m.sampleRate = 44100.0;
    m.fingerprintWindow = 1764;
    m.valid = true;
    m.hasBleed = true;
    m.hasCoupling = true;
    for (std::size_t i = 0; i < kHitFeatureCount; ++i)
    {
        m.target.mean[i] = -10.0f + static_cast<float>(i) * 0.75f;
        m.target.sd[i] = 3.0f + static_cast<float>(i) * 0.125f;
        m.bleed.mean[i] = 5.0f - static_cast<float>(i);
        m.bleed.sd[i] = 4.5f;
    }
    m.target.count = 23;
    m.bleed.count = 7;
    m.coupling = -9.25f;
    m.f0 = 61.5f;
    m.release = 180.0f;
    m.templateRate = 44100.0;
    for (int i = 0; i < 220; ++i)
        m.templateValues.push_back(0.05f * std::sin(0.3f * static_cast<float>(i)));
    return m;
}

// Patches the stored count after writing, so the header can disagree with the data. With n = 10
// and 9 values present the blob is 12 + 4 * 9 = 48 bytes, while its header calls for 52.
Bytes templateBlob(double rate, std::uint32_t n, std::size_t valuesPresent)
{
    LearnedModel m;
    m.templateRate = rate;
    m.templateValues.assign(valuesPresent, 0.25f);
    Bytes b = writeTemplate(m);
    writeAt(b, 8, n);
    return b;
}

} // namespace

TEST(LearnedModelBlob, DefaultModelLayout)
{
    const LearnedModel def;
    const Bytes b = writeFingerprint(def);
    ASSERT_EQ(b.size(), 400u);
    const Bytes head = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0x70, 0xE7, 0x40}; // version 1, 48000.0
    EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
    EXPECT_EQ(readAt<std::uint32_t>(b, 12), 0u);
    // Sixteen bands have seventeen edges, in bytes 20 to 87. The edges checked here fit 40 *
    // 400^(k/16): edge 1 is about 58.17, and edge 16, at offset 20 + 4 * 16 = 84, is 16000.
    EXPECT_EQ(readAt<std::uint32_t>(b, 16), 16u);
    EXPECT_EQ(readAt<float>(b, 20), 40.0f);
    EXPECT_NEAR(readAt<float>(b, 24), 40.0 * std::pow(400.0, 1.0 / 16), 1e-4);
    EXPECT_EQ(readAt<float>(b, 84), 16000.0f);
    for (std::size_t i = 88; i < 400; ++i)
        ASSERT_EQ(b[i], 0u) << i;

    // Starts from a populated model so that the defaults seen afterwards must have come from the
    // blob, and so that there is a template which reading a fingerprint could wrongly clear.
    LearnedModel back = populatedModel();
    ASSERT_TRUE(readFingerprint(b, back));
    EXPECT_FALSE(back.valid);
    EXPECT_EQ(back.sampleRate, 48000.0);
    EXPECT_EQ(back.templateValues, populatedModel().templateValues); // template kept

    const Bytes t = writeTemplate(def);
    EXPECT_EQ(t, Bytes(12, 0));
}

TEST(LearnedModelBlob, PopulatedModelRoundTripsByteExactly)
{
    const LearnedModel m = populatedModel();
    const Bytes f = writeFingerprint(m);
    const Bytes t = writeTemplate(m);
    ASSERT_EQ(f.size(), 400u);
    ASSERT_EQ(t.size(), 12u + 4u * 220u);

    // Field offsets.
    EXPECT_EQ(readAt<double>(f, 4), 44100.0);
    EXPECT_EQ(readAt<std::uint32_t>(f, 12), 1764u);
    // The three flags share one word, so all of them set gives 1 + 2 + 4 = 7.
    EXPECT_EQ(readAt<std::uint32_t>(f, 88), 7u);
    EXPECT_EQ(readAt<std::uint32_t>(f, 92), 23u);
    EXPECT_EQ(readAt<float>(f, 96), m.target.mean[0]);
    EXPECT_EQ(readAt<float>(f, 96 + 17 * 4), m.target.mean[17]);
    EXPECT_EQ(readAt<float>(f, 168), m.target.sd[0]);
    EXPECT_EQ(readAt<std::uint32_t>(f, 240), 7u);
    EXPECT_EQ(readAt<float>(f, 244), m.bleed.mean[0]);
    EXPECT_EQ(readAt<float>(f, 316 + 17 * 4), m.bleed.sd[17]);
    EXPECT_EQ(readAt<float>(f, 388), -9.25f);
    EXPECT_EQ(readAt<float>(f, 392), 61.5f);
    EXPECT_EQ(readAt<float>(f, 396), 180.0f);
    EXPECT_EQ(readAt<double>(t, 0), 44100.0);
    EXPECT_EQ(readAt<std::uint32_t>(t, 8), 220u);
    EXPECT_EQ(readAt<float>(t, 12 + 4 * 5), m.templateValues[5]);

    LearnedModel back;
    ASSERT_TRUE(readFingerprint(f, back));
    ASSERT_TRUE(readTemplate(t, back));
    EXPECT_EQ(back, m);
    EXPECT_EQ(writeFingerprint(back), f);
    EXPECT_EQ(writeTemplate(back), t);

    // Other flag bits are ignored; the window and counts are taken as stored.
    Bytes odd = f;
    // 0xFFFFFFF9 has bits 1 and 2 clear and the rest set. The model comes back valid but without
    // bleed or coupling, which puts the valid flag in bit 0.
    writeAt<std::uint32_t>(odd, 88, 0xFFFFFFF9u);
    writeAt<std::uint32_t>(odd, 12, 0xFFFFFFFFu);
    ASSERT_TRUE(readFingerprint(odd, back));
    EXPECT_TRUE(back.valid);
    EXPECT_FALSE(back.hasBleed);
    EXPECT_FALSE(back.hasCoupling);
    EXPECT_EQ(back.fingerprintWindow, -1);
}

TEST(LearnedModelBlob, FailingFingerprintBlobsChangeNothing)
{
    const Bytes good = writeFingerprint(populatedModel());
    struct Case
    {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"399 bytes", [](Bytes& b) { b.resize(399); }},
        {"empty", [](Bytes& b) { b.clear(); }},
        {"version 2", [](Bytes& b) { writeAt<std::uint32_t>(b, 0, 2); }},
        {"15 bands", [](Bytes& b) { writeAt<std::uint32_t>(b, 16, 15); }},
        {"rate 0", [](Bytes& b) { writeAt<double>(b, 4, 0.0); }},
        {"negative rate", [](Bytes& b) { writeAt<double>(b, 4, -48000.0); }},
        {"infinite rate", [](Bytes& b) { writeAt<double>(b, 4, HUGE_VAL); }},
        {"NaN rate", [nan](Bytes& b) { writeAt<double>(b, 4, nan); }},
        {"rate 999 Hz", [](Bytes& b) { writeAt<double>(b, 4, 999.0); }},
        {"rate above 1 MHz", [](Bytes& b) { writeAt<double>(b, 4, 1000000.5); }},
        {"rate 1e300", [](Bytes& b) { writeAt<double>(b, 4, 1e300); }},
        {"NaN target mean", [](Bytes& b) { writeAt<float>(b, 96 + 4 * 3, NAN); }},
        {"infinite target sd", [](Bytes& b) { writeAt<float>(b, 168, INFINITY); }},
        {"NaN bleed sd", [](Bytes& b) { writeAt<float>(b, 316 + 4 * 17, NAN); }},
        {"infinite bleed mean", [](Bytes& b) { writeAt<float>(b, 244, -INFINITY); }},
        {"NaN coupling", [](Bytes& b) { writeAt<float>(b, 388, NAN); }},
        {"infinite release", [](Bytes& b) { writeAt<float>(b, 396, INFINITY); }},
    };
    for (const Case& c : cases)
    {
        Bytes b = good;
        c.damage(b);
        // The target differs from the blob in rate and validity, so a reader that stored fields
        // before finishing its checks would be caught by the comparison below.
        LearnedModel m = populatedModel();
        m.sampleRate = 96000.0; // differs from the blob
        m.valid = false;
        const LearnedModel before = m;
        EXPECT_FALSE(readFingerprint(b, m)) << c.name;
        EXPECT_EQ(m, before) << c.name;
    }

    struct Accepted
    {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    // Both rate limits are inclusive, bytes after the 400th are tolerated, and the stored edges
    // are not validated: offset 40 is edge 5, and a NaN there does not matter.
    const Accepted accepted[] = {
        {"401 bytes", [](Bytes& b) { b.push_back(0xAB); }},
        {"rate 1 kHz", [](Bytes& b) { writeAt<double>(b, 4, 1000.0); }},
        {"rate 1 MHz", [](Bytes& b) { writeAt<double>(b, 4, 1000000.0); }},
        {"damaged band edges", [](Bytes& b) { writeAt<float>(b, 40, NAN); }},
    };
    for (const Accepted& c : accepted)
    {
        Bytes b = good;
        c.change(b);
        LearnedModel m;
        EXPECT_TRUE(readFingerprint(b, m)) << c.name;
        EXPECT_TRUE(m.valid) << c.name;
    }
}

TEST(LearnedModelBlob, TemplateSizesAndFailures)
{
    LearnedModel m = populatedModel();
    const LearnedModel original = m;

    // 65536 values is the largest count accepted, a blob of 12 + 4 * 65536 = 262156 bytes.
    Bytes largest = templateBlob(48000.0, 65536, 65536);
    ASSERT_TRUE(readTemplate(largest, m));
    EXPECT_EQ(m.templateValues.size(), 65536u);
    EXPECT_EQ(m.templateRate, 48000.0);
    EXPECT_EQ(m.target, original.target); // fingerprint part untouched
    EXPECT_EQ(m.sampleRate, original.sampleRate);

    // A count of zero is valid as long as the rate is, and it replaces the values loaded just
    // before.
    ASSERT_TRUE(readTemplate(templateBlob(96000.0, 0, 0), m));
    EXPECT_TRUE(m.templateValues.empty());
    EXPECT_EQ(m.templateRate, 96000.0);

    struct Case
    {
        const char* name;
        Bytes blob;
    };
    Bytes nanValue = templateBlob(48000.0, 4, 4);
    // Offset 16 is the second value, so checking just the first one would miss this NaN.
    writeAt<float>(nanValue, 16, NAN);
    // The count limit is tested with and without the data behind it: when all 65537 values are
    // present, the size matches the header and the limit alone must reject the blob.
    const Case cases[] = {
        {"65,537 values, header only", templateBlob(48000.0, 65537, 0)},
        {"65,537 values present", templateBlob(48000.0, 65537, 65537)},
        {"shorter than 12 + 4n", templateBlob(48000.0, 10, 9)},
        {"under 12 bytes", Bytes(11, 0)},
        {"rate 0", templateBlob(0.0, 4, 4)},
        {"negative rate", templateBlob(-44100.0, 4, 4)},
        {"NaN rate", templateBlob(std::nan(""), 4, 4)},
        {"infinite rate", templateBlob(HUGE_VAL, 4, 4)},
        {"rate 999 Hz", templateBlob(999.0, 4, 4)},
        {"rate 2 MHz", templateBlob(2e6, 4, 4)},
        {"NaN value", nanValue},
    };
    for (const Case& c : cases)
    {
        LearnedModel before = original;
        LearnedModel x = original;
        EXPECT_FALSE(readTemplate(c.blob, x)) << c.name;
        EXPECT_EQ(x, before) << c.name;
    }
}
