#pragma once

// What the page cannot do by itself and the editor does on its behalf: the open-file dialog, the
// opening of a web link in the user's browser, the forwarding of keys the page does not use to
// the host's window, and the decoding of the base64 text a dropped sample file arrives in. All of
// it runs on the host's user-interface thread.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PalvoroNQ
{

// zenity's file selection, waited for (the dialog is modal). The filter pattern is a list of
// patterns separated by ';' ("kit.json;*.json"); "All files (*.*)" is offered after it. The start
// folder is used only when it names an existing directory. The chosen path (UTF-8), or an empty
// text when the user cancelled, zenity failed or is not installed. The owner window is not used.
std::string showOpenFileDialog(void* owner, const std::string& startFolder,
                               const std::string& filterName, const std::string& filterPattern,
                               const std::string& title);

// Starts xdg-open with the link as its one argument, for texts that begin with "https://" or
// "http://" in any case (the scheme is handed on in lower case, the rest unchanged); false for
// anything else or when it cannot be started. It is not waited for; links opened earlier are
// reaped on later calls.
bool openUrlInShell(const std::string& url);

// The page's key forwarding: [down, Windows virtual-key code 1..254, extended, repeat, alt,
// sixth flag]. Sends the key press (down) or release to the host's top-level window, the
// ancestor of `window` (an X11 window id) just below the root. Alt adds Mod1Mask; the extended,
// repeat and sixth flags mean nothing on X11. False for a missing window, bad arguments, a code
// without a key on this display, or any X error.
bool postKeyToHostWindow(void* window, const nlohmann::json& params);

// The keysym of a Windows virtual-key code, 0 when it has none.
unsigned long keysymForVirtualKey(std::int32_t code);

// Base64 (RFC 4648) with everything outside the alphabet skipped and leftover bits dropped;
// never fails.
std::vector<std::uint8_t> base64Decode(std::string_view text);

} // namespace PalvoroNQ
