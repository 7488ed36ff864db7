// How the render tool gives up: one message, and an exit status that tells scripts whether the
// command line was at fault (2) or the plug-in or the machine (1).
#pragma once

#include <string>

namespace nqrender
{

struct RenderError
{
    int status;
    std::string message;
};

// A missing or unreadable file, an unknown parameter, a value that does not parse.
[[noreturn]] inline void badInput(const std::string& message)
{
    throw RenderError{2, message};
}
// The plug-in or the file system failed where the command line was fine.
[[noreturn]] inline void failed(const std::string& message)
{
    throw RenderError{1, message};
}

} // namespace nqrender
