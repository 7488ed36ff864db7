#include "render/PluginParameters.h"

#include "base/source/fstring.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace nqrender
{

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

// Stepped parameters with more steps than this are numbers, not choices worth reading by text.
constexpr int32 kMaxTextSteps = 1024;

// The tool links only the host library, so it converts with the SDK's own string class.
std::string utf8(const TChar* text)
{
    String s(reinterpret_cast<const char16*>(text));
    s.toMultiByte(kCP_Utf8);
    return s.text8() != nullptr ? std::string(s.text8()) : std::string();
}

std::u16string utf16(const std::string& text)
{
    String s(text.c_str());
    s.toWideString(kCP_Utf8);
    const char16* wide = s.text16();
    return wide != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(wide))
                           : std::u16string();
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c)
                   { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

PluginParameters::PluginParameters(IEditController& c) : controller(c)
{
    const int32 count = controller.getParameterCount();
    for (int32 i = 0; i < count; ++i)
    {
        ParameterInfo info{};
        if (controller.getParameterInfo(i, info) == kResultOk)
            list.push_back({info, utf8(info.title), utf8(info.units)});
    }
}

const PluginParameter* PluginParameters::find(const std::string& name) const
{
    const std::string wanted = trimmed(name);
    for (const PluginParameter& p : list)
        if (p.title == wanted)
            return &p;
    for (const PluginParameter& p : list)
        if (lower(p.title) == lower(wanted))
            return &p;
    if (!wanted.empty() && wanted.find_first_not_of("0123456789") == std::string::npos)
    {
        const unsigned long long id = std::strtoull(wanted.c_str(), nullptr, 10);
        for (const PluginParameter& p : list)
            if (p.info.id == id)
                return &p;
    }
    return nullptr;
}

bool PluginParameters::parseValue(const PluginParameter& parameter, const std::string& text,
                                  double& normalized) const
{
    const std::string typed = trimmed(text);
    if (typed.empty())
        return false;
    // "nan" is no value, whatever a number parser makes of it.
    char* end = nullptr;
    if (std::isnan(std::strtod(typed.c_str(), &end)) && end != typed.c_str())
        return false;
    std::u16string wide = utf16(typed);
    ParamValue value = 0.0;
    if (controller.getParamValueByString(parameter.info.id, reinterpret_cast<TChar*>(wide.data()),
                                         value) == kResultOk &&
        std::isfinite(value))
    {
        // A host clamps what it is typed, as its own controls cannot go beyond the range.
        normalized = std::clamp(value, 0.0, 1.0);
        return true;
    }
    // The texts the plug-in shows itself: every step of a stepped parameter, and the ends of a
    // continuous one, where a range often shows a word ("Off", "Full") in place of a number.
    const int32 steps = parameter.info.stepCount >= 1 && parameter.info.stepCount <= kMaxTextSteps
                            ? parameter.info.stepCount
                            : 1;
    for (int32 step = 0; step <= steps; ++step)
    {
        const double candidate = static_cast<double>(step) / steps;
        if (lower(valueText(parameter, candidate)) == lower(typed))
        {
            normalized = candidate;
            return true;
        }
    }
    return false;
}

std::string PluginParameters::valueText(const PluginParameter& parameter, double normalized) const
{
    String128 text{};
    if (controller.getParamStringByValue(parameter.info.id, normalized, text) != kResultOk)
        return {};
    text[127] = 0;
    return utf8(text);
}

std::string PluginParameters::listing() const
{
    std::string out;
    for (const PluginParameter& p : list)
    {
        out += std::to_string(p.info.id) + '\t' + p.title + '\t' + p.units + '\t' +
               valueText(p, p.info.defaultNormalizedValue) + '\t' + std::to_string(p.info.flags) +
               '\n';
    }
    return out;
}

} // namespace nqrender
