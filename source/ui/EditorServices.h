#pragma once

// What the page cannot do by itself and the editor does on its behalf, over the platform's
// services: the open-file dialog (platform/FileDialog.h), the opening of a web link in the
// user's browser, the forwarding of keys the page does not use to the host's window. All of it
// runs on the host's user-interface thread, and none of it waits for another program.

#include "platform/FileDialog.h"
#include "platform/KeyForwarding.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace PalvoroNQ
{

// Opens the link in the user's browser for texts that begin with "https://" or "http://" in any
// case (the scheme is handed on in lower case, the rest unchanged); false for anything else or
// when it cannot be opened.
bool openUrlInShell(const std::string& url);

// The page's key forwarding: [down, Windows virtual-key code 1..254, extended, repeat, alt, ctrl
// held, and optionally shift held], sent to the host's window (platform::sendKeyToHostWindow).
// The extended and repeat flags count on Windows only. False for a missing window, bad
// arguments, or a key that could not be sent.
bool postKeyToHostWindow(void* window, const nlohmann::json& params, platform::HeldModifiers& held);

} // namespace PalvoroNQ
