#include "render/PendingFile.h"

#include "render/RenderError.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace nqrender
{

namespace
{
// The permissions an ordinary new file gets; mkstemp would leave it private to the user.
mode_t ordinaryFileMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}
} // namespace

PendingFile::PendingFile(std::string target) : target_(std::move(target))
{
    struct stat info
    {
    };
    if (stat(target_.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        badInput("output " + target_ + ": is a folder");
    const auto slash = target_.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string pattern = folder + "." + name + ".partial-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0)
        badInput("output " + target_ + ": " + std::strerror(errno));
    fchmod(fd, ordinaryFileMode());
    close(fd);
    temporary_ = buffer.data();
}

PendingFile::~PendingFile()
{
    if (!committed)
        std::remove(temporary_.c_str());
}

void PendingFile::commit()
{
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
        failed("output " + target_ + ": " + std::strerror(errno));
    committed = true;
}

void writeBytes(const PendingFile& file, const std::string& bytes)
{
    std::ofstream out(file.temporaryPath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        failed("output " + file.target() + ": write failed");
}

} // namespace nqrender
