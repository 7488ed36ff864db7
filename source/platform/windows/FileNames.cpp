#include "platform/FileNames.h"

#include <array>

namespace PalvoroNQ::platform
{

namespace
{

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The devices every folder holds: a name is one when its part before the first dot, less
// trailing spaces, is a device's name in any case ("nul", "Con .wav", "com1.txt").
bool namesADevice(std::string_view name)
{
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> kDevices = {"con", "prn",    "aux",
                                                                 "nul", "conin$", "conout$"};
    const auto equals = [&](std::string_view device)
    {
        if (stem.size() != device.size())
            return false;
        for (std::size_t i = 0; i < stem.size(); ++i)
            if (lower(stem[i]) != device[i])
                return false;
        return true;
    };
    for (std::string_view device : kDevices)
        if (equals(device))
            return true;
    // COM1 to COM9 and LPT1 to LPT9, and with the superscript digits 1, 2 and 3 (UTF-8).
    if (stem.size() < 4)
        return false;
    const std::string_view digit = stem.substr(3);
    stem = stem.substr(0, 3);
    if (!equals("com") && !equals("lpt"))
        return false;
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

} // namespace

bool isPlainFileName(std::string_view name)
{
    if (name.empty() || name.back() == '.' || name.back() == ' ')
        return false;
    for (const char c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
            return false;
    }
    return !namesADevice(name);
}

} // namespace PalvoroNQ::platform
