#pragma once

// Points USERPROFILE at a fresh folder for as long as the object lives, then puts the earlier
// value back and removes the folder.

#include "support/Portable.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

class ProfileOverride
{
  public:
    // The USERPROFILE in place now, if one is set.
    static std::optional<std::string> current() { return portable::getEnv("USERPROFILE"); }

    explicit ProfileOverride(std::filesystem::path folder)
        : folder(std::move(folder)), previous(current())
    {
        std::filesystem::remove_all(this->folder);
        std::filesystem::create_directories(this->folder);
        portable::setEnv("USERPROFILE", pathText(this->folder));
    }
    ~ProfileOverride()
    {
        portable::setEnv("USERPROFILE", previous);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    ProfileOverride(const ProfileOverride&) = delete;
    ProfileOverride& operator=(const ProfileOverride&) = delete;

    const std::filesystem::path folder;

  private:
    static std::string pathText(const std::filesystem::path& path)
    {
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    }
    std::optional<std::string> previous;
};
