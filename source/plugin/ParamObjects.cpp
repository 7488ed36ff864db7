#include "plugin/ParamObjects.h"

#include "core/NumberText.h"
#include "pluginterfaces/base/ustring.h"

#include <clocale>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>

namespace PalvoroNQ
{
using Steinberg::int32;
using Steinberg::UString;
using Steinberg::UString128;
using Steinberg::Vst::ParameterInfo;
using Steinberg::Vst::ParamValue;
using Steinberg::Vst::String128;
using Steinberg::Vst::TChar;

namespace
{
// A number typed by the user, read as glibc's "%lf" (or "%lld") reads it on every system: blanks,
// then a number, and whatever follows it ignored; the decimal point is the locale's, as the
// value texts write it. The SDK's scanning does not serve: on Windows it answers true for a text
// that holds no number (leaving the value unset), and elsewhere it throws on malformed UTF-16
// (a lone surrogate), which is refused here.
template <typename Number> bool scanHostNumber(const TChar* string, Number& value) noexcept
{
    if (string == nullptr)
        return false;
    // Only ASCII can be part of a number: every other character stands as '?'.
    char text[128];
    std::size_t n = 0;
    for (std::size_t i = 0; string[i] != 0 && n + 1 < sizeof text; ++i)
    {
        const char16_t c = string[i];
        if (c >= 0xDC00 && c <= 0xDFFF)
            return false;
        if (c >= 0xD800 && c <= 0xDBFF && (string[++i] < 0xDC00 || string[i] > 0xDFFF))
            return false;
        text[n++] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    const std::string_view typed(text, n);
    std::optional<Number> number;
    if constexpr (std::is_floating_point_v<Number>)
    {
        // A decimal point of more than one byte never matches: the text is ASCII here.
        const char* point = std::localeconv()->decimal_point;
        number = scanNumber(typed, point[0] != 0 && point[1] == 0 ? point[0] : '\0');
    }
    else
    {
        number = scanInteger(typed);
    }
    if (number)
        value = *number;
    return number.has_value();
}

// The SDK's range parameter reading, with the scanning above: an integer for a stepped range,
// else a number clamped to the range.
bool rangeFromString(const Steinberg::Vst::RangeParameter& parameter, const TChar* string,
                     ParamValue& valueNormalized) noexcept
{
    if (parameter.getInfo().stepCount > 1)
    {
        long long plain = 0;
        if (!scanHostNumber(string, plain))
            return false;
        valueNormalized = parameter.toNormalized(static_cast<ParamValue>(plain));
        return true;
    }
    double plain = 0.0;
    if (!scanHostNumber(string, plain))
        return false;
    if (plain < parameter.getMin())
        plain = parameter.getMin();
    else if (plain > parameter.getMax())
        plain = parameter.getMax();
    valueNormalized = parameter.toNormalized(plain);
    return true;
}

// The SDK's list reading converts the host's text with a converter that throws on malformed
// text (a lone surrogate); a host call must not end in an exception.
template <typename Scan> bool scanHostText(const TChar* string, Scan&& scan) noexcept
{
    if (string == nullptr)
        return false;
    try
    {
        return scan();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void writeAscii(const char* text, String128 string) noexcept
{
    // The 128 is the buffer's size in characters, not bytes.
    UString(string, 128).fromAscii(text);
}

// Whether a host text is the given ASCII word, ignoring letter case.
bool isWord(const TChar* string, const char* word) noexcept
{
    // Folds only A to Z, so the result does not depend on the system locale.
    const auto lower = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; };
    for (; *word != 0; ++string, ++word)
        if (*string == 0 || lower(*string) != lower(static_cast<char32_t>(*word)))
            return false;
    // The word has ended, so the host text must end here too: "ON" matches "on", but "one" does
    // not. The string must not be null; fromString checks that first.
    return *string == 0;
}
} // namespace

// ---- NqRangeParameter -----------------------------------------------------------------------

NqRangeParameter::NqRangeParameter(const TChar* title, ParamID tag, const TChar* units,
                                   const ParamSpec& spec, int32 flags)
    : RangeParameter(title, tag, units, spec.min, spec.max, spec.defaultValue, 0, flags,
                     Steinberg::Vst::kRootUnitId, nullptr),
      spec_(spec)
{
    // The base computed a linear default while it was being constructed, before this mapping
    // existed.
    info.defaultNormalizedValue = valueNormalized = specToNormalized(spec_, spec_.defaultValue);
    setPrecision(spec_.precision);
}

NqRangeParameter::~NqRangeParameter() = default;

// The argument hides the base member of the same name, so the text describes the value asked about
// and not the parameter's current one.
void NqRangeParameter::toString(ParamValue valueNormalized, String128 string) const
{
    char text[64];
    formatParamValue(spec_, valueNormalized, text, sizeof text);
    writeAscii(text, string);
}

bool NqRangeParameter::fromString(const TChar* string, ParamValue& valueNormalized) const
{
    return rangeFromString(*this, string, valueNormalized);
}

ParamValue NqRangeParameter::toPlain(ParamValue valueNormalized) const
{
    return specToPlain(spec_, valueNormalized);
}

// Out-of-range plain values end at the nearer limit, and a not-a-number ends at the minimum.
ParamValue NqRangeParameter::toNormalized(ParamValue plainValue) const
{
    return specToNormalized(spec_, plainValue);
}

// ---- NqListParameter ------------------------------------------------------------------------

NqListParameter::NqListParameter(const TChar* title, ParamID tag, int32 flags)
    : StringListParameter(title, tag, nullptr, flags, Steinberg::Vst::kRootUnitId, nullptr)
{
}

void NqListParameter::toString(ParamValue valueNormalized, String128 string) const
{
    // The base indexes its entries with the value unchecked.
    if (strings.empty())
    {
        // A list without entries shows an empty text, since there is no index that could be looked
        // up.
        string[0] = 0;
        return;
    }
    StringListParameter::toString(clamp01(valueNormalized), string);
}

bool NqListParameter::fromString(const TChar* string, ParamValue& valueNormalized) const
{
    return scanHostText(string,
                        [&] { return StringListParameter::fromString(string, valueNormalized); });
}

ParamValue NqListParameter::toPlain(ParamValue valueNormalized) const
{
    // Limiting first keeps the index inside the list: 1.2 is treated as 1.0 and picks the last
    // entry.
    return StringListParameter::toPlain(clamp01(valueNormalized));
}

ParamValue NqListParameter::toNormalized(ParamValue plainValue) const
{
    // The base divides by the step count without limiting the result: index 7 in a list of five
    // entries gives 7 / 4 = 1.75, which becomes 1.
    return clamp01(StringListParameter::toNormalized(plainValue));
}

// ---- NqIntegerParameter ---------------------------------------------------------------------

NqIntegerParameter::NqIntegerParameter(const TChar* title, ParamID tag, const ParamSpec& spec,
                                       int32 flags)
    : RangeParameter(title, tag, nullptr, spec.min, spec.max, spec.defaultValue,
                     static_cast<int32>(spec.max - spec.min), flags, Steinberg::Vst::kRootUnitId,
                     nullptr)
{
    // The step count passed to the base above counts intervals, not values: a range of 1 to 16 has
    // 15 steps.
    setPrecision(0);
}

bool NqIntegerParameter::fromString(const TChar* string, ParamValue& valueNormalized) const
{
    return rangeFromString(*this, string, valueNormalized);
}

ParamValue NqIntegerParameter::toPlain(ParamValue valueNormalized) const
{
    return RangeParameter::toPlain(clamp01(valueNormalized));
}

ParamValue NqIntegerParameter::toNormalized(ParamValue plainValue) const
{
    // Limits after the conversion, because the excess only shows there: 20 in a range of 1 to 16
    // gives 19 / 15, which becomes 1.
    return clamp01(RangeParameter::toNormalized(plainValue));
}

// ---- NqToggleParameter ----------------------------------------------------------------------

NqToggleParameter::NqToggleParameter(const TChar* title, ParamID tag, ParamValue defaultNormalized,
                                     int32 flags)
    : Parameter(title, tag, nullptr, defaultNormalized, 1, flags, Steinberg::Vst::kRootUnitId,
                nullptr)
{
}

void NqToggleParameter::toString(ParamValue valueNormalized, String128 string) const
{
    // Uses the same 0.5 threshold as specToPlain, so the text agrees with the converted value. A
    // not-a-number shows "Off".
    writeAscii(valueNormalized >= 0.5 ? "On" : "Off", string);
}

bool NqToggleParameter::fromString(const TChar* string, ParamValue& valueNormalized) const
{
    // The two texts the toggle shows are read back as well as numbers.
    if (string != nullptr && (isWord(string, "on") || isWord(string, "off")))
    {
        valueNormalized = isWord(string, "on") ? 1.0 : 0.0;
        return true;
    }
    ParamValue v = 0.0;
    if (!scanHostNumber(string, v))
        return false;
    valueNormalized = clamp01(v);
    return true;
}

ParamValue NqToggleParameter::toPlain(ParamValue valueNormalized) const
{
    // Limits without snapping to 0 or 1, so 0.3 stays 0.3 here although specToPlain gives 0 for a
    // toggle.
    return clamp01(valueNormalized);
}

ParamValue NqToggleParameter::toNormalized(ParamValue plainValue) const
{
    return clamp01(plainValue);
}

// ---- createParameter ------------------------------------------------------------------------

Steinberg::Vst::Parameter* createParameter(Steinberg::Vst::ParameterContainer& container,
                                           ParamID id)
{
    const ParamSpec& spec = findParamSpec(id);
    // The lookup returns a reference even for an unknown id; a spec with id 0 marks that case, and
    // nothing is added to the container.
    if (spec.id == 0)
        return nullptr;

    // A parameter without the automate flag is still created and listed, but hosts are not offered
    // it for automation.
    int32 flags = isNonAutomatableParamId(id) ? 0 : ParameterInfo::kCanAutomate;
    if (id == ParamIds::kBypass)
        flags |= ParameterInfo::kIsBypass;
    const UString128 title(spec.name.c_str());

    Steinberg::Vst::Parameter* parameter = nullptr;
    switch (spec.kind)
    {
    case ParamKind::List:
    {
        auto* list = new NqListParameter(title, id, flags | ParameterInfo::kIsList);
        // Entries must be appended in index order, because their position is the value they stand
        // for. Each one also raises the base's step count, which its conversions use.
        for (int32_t i = 0; i < spec.count && spec.listTexts != nullptr; ++i)
            list->appendString(UString128(spec.listTexts[i]));
        const double x = specToNormalized(spec, spec.defaultValue);
        // The list constructor takes no default, so both the default and the current value are set
        // here. Default index 2 of five entries gives 0.5.
        list->getInfo().defaultNormalizedValue = x;
        list->setNormalized(x);
        parameter = list;
        break;
    }
    case ParamKind::Integer:
        parameter = new NqIntegerParameter(title, id, spec, flags);
        break;
    case ParamKind::Toggle:
        // The default becomes exactly 0 or 1, whatever number the spec holds.
        parameter = new NqToggleParameter(title, id, spec.defaultValue < 0.5 ? 0.0 : 1.0, flags);
        break;
    // These three kinds share one class, since the curve is chosen by the spec the object keeps a
    // copy of.
    case ParamKind::Linear:
    case ParamKind::Logarithmic:
    case ParamKind::Square:
        parameter = new NqRangeParameter(title, id, UString128(spec.unit), spec, flags);
        break;
    }
    // The container takes over the reference from new, so the returned pointer is borrowed and
    // callers must not release it.
    return container.addParameter(parameter);
}

} // namespace PalvoroNQ
