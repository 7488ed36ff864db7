#pragma once

// Scripts the browser helper runs in the page on the plug-in's behalf: the echo of a message the
// page posted, and the editor's scale for the page's canvases. Plain C++ with no library behind
// it, so that the helper builds the same texts the tests run.

#include <string>

namespace webbridge
{

// A JavaScript string literal holding `text` (UTF-8) unchanged: JSON's escapes, and the two line
// separators that JSON allows raw but older script parsers do not.
std::string JsStringLiteral(const std::string& text);

// Posts `text` back to the page as the data of a message event on window.
std::string EchoScript(const std::string& text);

// Sets window.palvoroContentScale: the device pixels per logical pixel that the browser's zoom
// adds to devicePixelRatio.
std::string ContentScaleScript(double scale);

} // namespace webbridge
