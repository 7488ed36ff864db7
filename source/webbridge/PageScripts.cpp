/*
 * Builds JavaScript source from C++ values. EchoScript passes its text through JsStringLiteral, so
 * quotes or backslashes in a message cannot end the literal early and run as code.
 */
#include "webbridge/PageScripts.h"

#include <charconv>
#include <cstdio>

namespace webbridge
{

std::string JsStringLiteral(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // Unsigned, because UTF-8 bytes from 0x80 up would be negative as signed chars and pass
        // for control characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20)
        {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        }
        else if (c == 0xe2 && i + 2 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                  static_cast<unsigned char>(text[i + 2]) == 0xa9))
        {
            // U+2028 is the bytes E2 80 A8 and U+2029 is E2 80 A9; other characters starting with
            // E2 are copied unchanged.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        }
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string EchoScript(const std::string& text)
{
    return "window.dispatchEvent(new MessageEvent('message',{data:" + JsStringLiteral(text) +
           "}));";
}

std::string ContentScaleScript(double scale)
{
    char number[32];
    // to_chars ignores the locale, so 1.5 never becomes "1,5". It writes no terminator, hence the
    // string built from a range.
    const auto end = std::to_chars(number, number + sizeof number, scale).ptr;
    return "window.palvoroContentScale=" + std::string(number, end) + ";";
}

} // namespace webbridge
