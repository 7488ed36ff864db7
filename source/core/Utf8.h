#pragma once

// UTF-8 text that every reader takes: what the page shows, what a file or the system is handed.

#include <string>

namespace PalvoroNQ
{

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal ill-formed
// subpart); valid text is returned unchanged.
std::string validUtf8(const std::string& text);

} // namespace PalvoroNQ
