// The parameters as a host sees them: the built bundle loaded through the test host.
#include "host/TestHost.h"
#include "model/NqSettingsMapping.h"
#include "model/ParamTable.h"
#include "pluginterfaces/vst/ivstunits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

using namespace PalvoroNQ;
using Steinberg::kResultFalse;
using Steinberg::kResultTrue;
using Steinberg::Vst::ParameterInfo;
using Steinberg::Vst::String128;

namespace
{
// Units from 128 up become a question mark, so an unexpected character stays visible in the result
// and is not dropped.
std::string ascii(const Steinberg::Vst::TChar* text)
{
    std::string out;
    for (; *text != 0; ++text)
        out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

// Widens byte by byte, which is right only for ASCII. A multi-byte UTF-8 text would come out as
// several wrong characters.
std::u16string utf16(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

class HostParams : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The members are already built when SetUp runs. The module is checked first, so a failed
        // load is reported with its own error and not as a plug-in failure.
        ASSERT_TRUE(module.ok()) << module.error();
        ASSERT_TRUE(plugin.ok()) << plugin.error();
        controller = plugin.controller();
        ASSERT_NE(controller, nullptr);
    }

    std::string text(ParamID id, double normalized)
    {
        // Zeroed, so a call that fails without writing still yields an empty string and not stray
        // characters.
        String128 out{};
        EXPECT_EQ(controller->getParamStringByValue(id, normalized, out), kResultTrue) << id;
        return ascii(out);
    }

    // The normalized value of a typed text; false when the plug-in refuses the text.
    bool value(ParamID id, const std::string& typed, double& normalized)
    {
        std::u16string t = utf16(typed);
        // The interface takes a non-const, zero-terminated TChar pointer, hence the named local
        // copy. The cast is there because TChar is a 16-bit type that is not char16_t on every
        // platform.
        return controller->getParamValueByString(id,
                                                 reinterpret_cast<Steinberg::Vst::TChar*>(t.data()),
                                                 normalized) == kResultTrue;
    }

    nqhost::Module module;
    // Built from module, so it has to be declared after it; members are destroyed in reverse
    // order, which ends the plug-in before its module.
    nqhost::Plugin plugin{module};
    Steinberg::Vst::IEditController* controller = nullptr;
};

// What the host must show for a normalized value, by the kind of parameter.
std::string expectedText(const ParamSpec& s, double x)
{
    switch (s.kind)
    {
    case ParamKind::List:
        // For a list the plain value is the index of the entry, so it picks the text directly.
        return s.listTexts[static_cast<int>(specToPlain(s, x))];
    case ParamKind::Integer:
        return std::to_string(static_cast<int>(specToPlain(s, x)));
    case ParamKind::Toggle:
        // The switch point belongs to the upper half: 0.5 shows On, 0.25 shows Off.
        return x >= 0.5 ? "On" : "Off";
    default:
        // Continuous kinds use the model's own formatter. This checks that the host gets the same
        // text as the model, not that the format itself is right.
        return formatParamValue(s, x);
    }
}
} // namespace

TEST_F(HostParams, ParameterInfoInWalkOrder)
{
    // Fatal, because the loop and the spot checks below use fixed positions up to 135.
    ASSERT_EQ(controller->getParameterCount(), 136);
    // Eleven ids, which leaves the 125 automatable ones of 136 counted after the loop. A parameter
    // that changes sides needs both places updated.
    const std::set<ParamID> notAutomatable = {2,    3,    109,  1001, 1014, 1065,
                                              1078, 1129, 1142, 1193, 1206};
    int automatable = 0;
    for (Steinberg::int32 i = 0; i < 136; ++i)
    {
        ParameterInfo info{};
        ASSERT_EQ(controller->getParameterInfo(i, info), kResultTrue);
        const ParamID id = paramIdsInWalkOrder()[static_cast<std::size_t>(i)];
        // Fatal, because with a wrong id every later comparison would be made against another
        // parameter's spec.
        ASSERT_EQ(info.id, id) << i;
        const ParamSpec& s = findParamSpec(id);
        SCOPED_TRACE(s.name);
        EXPECT_EQ(ascii(info.title), s.name);
        EXPECT_EQ(ascii(info.shortTitle), "");
        EXPECT_EQ(ascii(info.units), s.unit);
        EXPECT_EQ(info.unitId, Steinberg::Vst::kRootUnitId);

        // The step count is one less than the number of states: 1 for a toggle, 2 for a list of
        // three, 15 for an integer from 1 to 16. Zero marks a continuous parameter.
        const Steinberg::int32 steps = s.kind == ParamKind::Toggle ? 1
                                       : s.kind == ParamKind::List ? s.count - 1
                                       : s.kind == ParamKind::Integer
                                           ? static_cast<int>(s.max - s.min)
                                           : 0;
        EXPECT_EQ(info.stepCount, steps);

        const bool canAutomate = (info.flags & ParameterInfo::kCanAutomate) != 0;
        automatable += canAutomate ? 1 : 0;
        EXPECT_EQ(canAutomate, notAutomatable.count(id) == 0);
        // Comparing two truth values checks both directions: the bypass parameter must carry the
        // flag and no other may.
        EXPECT_EQ((info.flags & ParameterInfo::kIsBypass) != 0, id == ParamIds::kBypass);
        EXPECT_EQ((info.flags & ParameterInfo::kIsList) != 0, s.kind == ParamKind::List);
        EXPECT_EQ(info.flags & (ParameterInfo::kIsReadOnly | ParameterInfo::kIsHidden |
                                ParameterInfo::kIsProgramChange | ParameterInfo::kIsWrapAround),
                  0);

        EXPECT_NEAR(info.defaultNormalizedValue, defaultNormalized(id), 1e-12);
        EXPECT_NEAR(controller->getParamNormalized(id), info.defaultNormalizedValue, 1e-6);
    }
    EXPECT_EQ(automatable, 125);

    // Spot checks against the written-out table.
    ParameterInfo info{};
    // The argument is the position in walk order, not the parameter id: position 129 holds id
    // 1215.
    ASSERT_EQ(controller->getParameterInfo(4, info), kResultTrue);
    EXPECT_EQ(ascii(info.title), "Detect Retrigger");
    EXPECT_EQ(ascii(info.units), "ms");
    // On a logarithmic scale this is a default 8 times above the minimum in a range that spans a
    // factor of 100, about 0.45.
    EXPECT_NEAR(info.defaultNormalizedValue, std::log(8.0) / std::log(100.0), 1e-12);
    ASSERT_EQ(controller->getParameterInfo(129, info), kResultTrue);
    EXPECT_EQ(ascii(info.title), "D Click");
    EXPECT_EQ(info.id, 1215u);
    ASSERT_EQ(controller->getParameterInfo(135, info), kResultTrue);
    EXPECT_EQ(ascii(info.title), "Gate Ring Hold");
    EXPECT_EQ(info.defaultNormalizedValue, 1.0);
}

TEST_F(HostParams, ValueToTextAndBackForEveryParameter)
{
    forEachParamId(
        [&](ParamID id)
        {
            const ParamSpec& s = findParamSpec(id);
            SCOPED_TRACE(s.name);
            for (double x : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0})
            {
                const std::string shown = text(id, x);
                EXPECT_EQ(shown, expectedText(s, x)) << x;

                const double plain = controller->normalizedParamToPlain(id, x);
                // A toggle's plain value is its normalized value, as the SDK's plain parameter
                // has it.
                const double expectedPlain = s.kind == ParamKind::Toggle ? x : specToPlain(s, x);
                // The tolerance grows with the value: a plain value of 20000 may be off by 2e-5,
                // one below 1 by 1e-9.
                EXPECT_NEAR(plain, expectedPlain, 1e-9 * std::max(1.0, std::fabs(plain)));
                const double back = controller->plainParamToNormalized(id, plain);
                if (s.kind == ParamKind::Linear || s.kind == ParamKind::Logarithmic ||
                    s.kind == ParamKind::Square)
                {
                    EXPECT_NEAR(back, x, 1e-12) << x;
                }
                else
                {
                    // Stepped kinds map many normalized values to one plain value, so x itself
                    // cannot be expected back. The plain value must survive the round trip
                    // instead.
                    EXPECT_EQ(controller->normalizedParamToPlain(id, back), plain) << x;
                }

                // The shown text typed back gives a value that shows the same text.
                double typed = -1.0;
                // The end texts of continuous parameters are words, not numbers.
                const bool continuous = s.kind == ParamKind::Linear ||
                                        s.kind == ParamKind::Logarithmic ||
                                        s.kind == ParamKind::Square;
                // These words count as end texts only together with continuous: a toggle also
                // shows Off, and there the word must be accepted when typed.
                const bool endText = shown == "Off" || shown == "Full" || shown == "Natural";
                if (continuous && endText)
                {
                    EXPECT_FALSE(value(id, shown, typed)) << x;
                    continue;
                }
                // Inside the lambda a fatal failure leaves only this call, so the remaining
                // parameters are still tested.
                ASSERT_TRUE(value(id, shown, typed)) << shown;
                // Compares texts and not values, since the shown text may be rounded and then
                // typed need not equal x.
                EXPECT_EQ(text(id, typed), shown) << x;
                EXPECT_GE(typed, 0.0);
                EXPECT_LE(typed, 1.0);
            }
        });
}

TEST_F(HostParams, TextToValueCases)
{
    struct Case
    {
        const char* what;
        ParamID id;
        const char* typed;
        bool accepted;
        // Checked only when the text is accepted; refused rows carry 0.0 as a filler.
        double normalized;
    };
    // Numbers outside the range are clamped, unknown words refused. 1414.2136 is the square root
    // of 2,000,000, the geometric mean that lies in the middle of a logarithmic range. Hexadecimal
    // 0x1F4 is 500, and MIDI channel 10 of 1 to 16 gives (10 - 1) / 15 = 0.6.
    const Case cases[] = {
        {"Detect LP middle", 106, "1414.2136", true, 0.5},
        {"Detect LP above range", 106, "50000", true, 1.0},
        {"Detect LP below range", 106, "3", true, 0.0},
        {"Detect Retrigger default", 101, "40", true, std::log(8.0) / std::log(100.0)},
        {"Gate Range -inf", 401, "-inf", true, 0.0},
        {"Gate Hold", 403, "500", true, 0.5},
        {"Gate Hold with its unit", 403, "500 ms", true, 0.5},
        {"Gate Hold hexadecimal", 403, "0x1F4", true, 0.5},
        {"Gate Hold inf is the top", 403, "inf", true, 1.0},
        {"Gate Hold -infinity is the bottom", 403, "-Infinity", true, 0.0},
        {"Gate Hold partial infinity", 403, "infin", false, 0.0},
        {"end text is not a number", 105, "Off", false, 0.0},
        {"Listen entry", 2, "Samples", true, 0.5},
        {"Listen last entry", 2, "Removed", true, 1.0},
        {"Listen unknown entry", 2, "Loud", false, 0.0},
        {"Sidechain entry", 109, "Veto", true, 1.0},
        {"MIDI Channel 10", 211, "10", true, 0.6},
        {"MIDI Channel above range", 211, "40", true, 1.0},
        {"MIDI Channel below range", 211, "0", true, 0.0},
        {"MIDI Note text", 210, "C1", false, 0.0},
        {"toggle number", 1, "1", true, 1.0},
        {"toggle text on", 1, "On", true, 1.0},
        {"toggle text off", 203, "Off", true, 0.0},
        {"toggle other word", 203, "yes", false, 0.0},
        {"toggle out of range", 209, "3", true, 1.0},
        {"toggle below range", 209, "-3", true, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Starts outside the valid range, so a call that accepts the text but writes no value
        // fails the comparison.
        double v = -1.0;
        EXPECT_EQ(value(c.id, c.typed, v), c.accepted);
        if (c.accepted)
        {
            EXPECT_NEAR(v, c.normalized, 1e-6);
        }
    }
}

TEST_F(HostParams, HostileValuesStayInRange)
{
    forEachParamId(
        [&](ParamID id)
        {
            SCOPED_TRACE(findParamSpec(id).name);
            for (const char* typed : {"nan", "NaN", "-nan", "inf", "1e308", "-1e308"})
            {
                double v = 0.5;
                // Refusing the text is as good as clamping it. If it is accepted, a NaN result
                // fails too, because both comparisons are false for NaN.
                if (value(id, typed, v))
                {
                    EXPECT_GE(v, 0.0) << typed;
                    EXPECT_LE(v, 1.0) << typed;
                }
            }
            // Normalized values a host should not send still show a text of the range.
            for (double x : {-1.0, 2.0, std::nan("")})
            {
                const std::string shown = text(id, x);
                EXPECT_FALSE(shown.empty()) << x;
                // The expected text is that of the nearest end, 0 for -1 and 1 for 2. NaN has no
                // nearest end and is set to 0 here before any clamping.
                EXPECT_EQ(shown, expectedText(findParamSpec(id), std::isnan(x) ? 0.0 : clamp01(x)))
                    << x;
            }
        });
    // An unknown id is refused.
    String128 out{};
    EXPECT_EQ(controller->getParamStringByValue(999, 0.5, out), kResultFalse);
    double v = 0;
    // A plain number, so the refusal comes from the unknown id and not from the text.
    std::u16string t = u"1";
    EXPECT_EQ(controller->getParamValueByString(
                  999, reinterpret_cast<Steinberg::Vst::TChar*>(t.data()), v),
              kResultFalse);
}
