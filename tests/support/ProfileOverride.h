#pragma once

// Points USERPROFILE at a fresh folder for as long as the object lives, then puts the earlier
// value back and removes the folder.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

class ProfileOverride
{
  public:
    // The USERPROFILE in place now, if one is set.
    static std::optional<std::string> current()
    {
        if (const char* value = std::getenv("USERPROFILE"))
            return std::string(value);
        return std::nullopt;
    }

    explicit ProfileOverride(std::filesystem::path folder)
        : folder(std::move(folder)), previous(current())
    {
        std::filesystem::remove_all(this->folder);
        std::filesystem::create_directories(this->folder);
        ::setenv("USERPROFILE", this->folder.c_str(), 1);
    }
    ~ProfileOverride()
    {
        if (previous)
            ::setenv("USERPROFILE", previous->c_str(), 1);
        else
            ::unsetenv("USERPROFILE");
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    ProfileOverride(const ProfileOverride&) = delete;
    ProfileOverride& operator=(const ProfileOverride&) = delete;

    const std::filesystem::path folder;

  private:
    std::optional<std::string> previous;
};
