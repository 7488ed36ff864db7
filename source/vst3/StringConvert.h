// UTF-8 / UTF-16 conversion in the SDK's names. The SDK copy we build against lacks them; a full
// SDK brings its own, which is then used instead. Malformed input never fails: each bad byte or
// lone surrogate becomes U+FFFD.
#pragma once

#if __has_include("public.sdk/source/vst/utility/stringconvert.h")
#include "public.sdk/source/vst/utility/stringconvert.h"
#define PALVORO_SDK_HAS_STRINGCONVERT 1
#else
#define PALVORO_SDK_HAS_STRINGCONVERT 0

#include "pluginterfaces/vst/vsttypes.h"

#include <cstdint>
#include <string>

namespace VST3
{
namespace StringConvert
{

std::u16string convert(const std::string& utf8Str);
std::string convert(const std::u16string& str);

// Writes at most maxCharacters - 1 characters and a terminator; false when the text was cut or
// there is no room at all.
bool convert(const std::string& utf8Str, Steinberg::Vst::TChar* str, uint32_t maxCharacters);

// A terminated UTF-16 text, read to its terminator or to max characters.
std::string convert(const Steinberg::Vst::TChar* str);
std::string convert(const Steinberg::Vst::TChar* str, uint32_t max);

// A terminated 8-bit text read to its terminator or to max bytes.
std::string convert(const char* str, uint32_t max);

} // namespace StringConvert
} // namespace VST3

#endif
