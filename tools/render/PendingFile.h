// An output file written under a temporary name beside its target and renamed onto it only when
// the whole render has succeeded, so that a failed run leaves no half-written or stale output.
// The temporary file is also removed when the process is ended by a signal (INT, TERM, HUP,
// QUIT, PIPE) while it is pending. A target that exists and is no regular file (a device such
// as /dev/null or /dev/stdout, a named pipe) is written into instead: renaming onto it would put a
// file where the device or the pipe was. Its temporary file then lies in the temporary folder.
#pragma once

#include <string>

namespace nqrender
{

class PendingFile
{
  public:
    // Creates the temporary file; a directory that cannot take it is bad input.
    explicit PendingFile(std::string target);
    ~PendingFile(); // removes the temporary file unless committed
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& target() const { return target_; }
    const std::string& temporaryPath() const { return temporary_; }

    // Replaces the target with what was written, or writes it into a target that is no file.
    void commit();

  private:
    std::string target_;
    std::string temporary_;
    bool committed = false;
    bool writeInto = false; // the target is a device or a pipe
    int slot = -1; // in the signal handler's list, or -1
};

// Writes `bytes` whole into the pending file's temporary path.
void writeBytes(const PendingFile& file, const std::string& bytes);

} // namespace nqrender
