#pragma once

// The byte-level text rules of the update check: blanks, lines and numbers of its two files, the
// version texts the service answers with, and the checks applied to the download address and
// the notes before they reach the page. Everything here is a pure function on bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PalvoroNQ
{

// Removes bytes 32, 9, 10 and 13 from both ends (not 11 or 12).
std::string trimBlanks(std::string_view text);

// Splits at every LF after removing every CR; an empty line between two LFs stays, and the
// text after the last LF is a line only when it is not empty.
std::vector<std::string> splitLines(std::string_view text);

// A trimmed text of 1 to 18 characters that is, whole, an optional sign followed by decimal
// digits. `out` is unchanged on failure.
bool parseInt64(std::string_view text, std::int64_t& out);

// One to four dot-separated parts of one to nine ASCII digits, after trimming and dropping one
// leading "v" or "V". `parts` receives the values on success.
bool parseVersion(std::string_view text, std::vector<std::uint32_t>& parts);
bool isValidVersion(std::string_view text);
// Both valid and `a` greater, part by part with missing parts read as 0.
bool isVersionNewer(std::string_view a, std::string_view b);

// 1 to 2048 bytes without controls, blanks or DEL, starting with "https://" and longer than
// that, or with "http://" (either in any case).
bool isSafeDownloadUrl(std::string_view text);

// Runs of bytes 0 to 32 and 127 become one blank (dropped at the ends); at most 500 bytes,
// never cut inside a UTF-8 character.
std::string sanitizeNotes(std::string_view text);

} // namespace PalvoroNQ
