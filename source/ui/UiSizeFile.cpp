// The stored forms of the editor's size: the file ui-size.txt and the UISZ state chunk.
#include "ui/UiSize.h"

#include "platform/Files.h"
#include "core/StateContainer.h"
#include "core/UserFolder.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

namespace PalvoroNQ
{

namespace
{

constexpr long kMaxFileNumber = 100000;
// The file holds one short line; a larger file is no size file of ours.
constexpr std::uint64_t kUiSizeFileReadLimit = 4096;

// Reads a whole token as a base-10 number in 1..100000.
bool parseFileNumber(const std::string& token, long& out)
{
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(token.c_str(), &end, 10);
    // Compared with the token's length: a NUL byte inside the token would look like its end.
    if (end != token.c_str() + token.size() || token.empty() || errno == ERANGE || value < 1 ||
        value > kMaxFileNumber)
        return false;
    out = value;
    return true;
}

std::uint32_t readU32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

} // namespace

// ---- ui-size.txt ------------------------------------------------------------------------------

std::string uiSizeFilePath()
{
    const std::string folder = documentsFolder();
    return folder.empty() ? std::string() : folder + "/ui-size.txt";
}

UiSizeState readUiSizeFile()
{
    UiSizeState state;
    const std::string path = uiSizeFilePath();
    if (path.empty())
        return state;
    // Read only as a regular file: a pipe in its place must not block the editor's start.
    std::vector<std::uint8_t> bytes;
    if (!readWholeFile(utf8ToPath(path), bytes, kUiSizeFileReadLimit))
        return state;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    if (std::getline(in, line))
        parseUiSizeText(line, state);
    return state;
}

bool parseUiSizeText(const std::string& line, UiSizeState& state)
{
    // Only these four separate tokens; vertical tab and form feed belong to them.
    std::vector<std::string> tokens;
    std::string token;
    for (const char c : line)
    {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        {
            if (!token.empty())
                tokens.push_back(std::move(token));
            token.clear();
            if (tokens.size() == 4)
                break;
        }
        else
        {
            token += c;
        }
    }
    if (!token.empty() && tokens.size() < 4)
        tokens.push_back(std::move(token));
    if (tokens.size() < 4)
        return false;

    std::int32_t mode = 0;
    if (tokens[0] == "auto")
        mode = kUiModeAuto;
    else if (tokens[0] == "fixed")
        mode = kUiModeFixed;
    else
        return false;
    long percent = 0, width = 0, height = 0;
    if (!parseFileNumber(tokens[1], percent) || !parseFileNumber(tokens[2], width) ||
        !parseFileNumber(tokens[3], height))
        return false;

    state.mode = mode;
    state.scale = sanitizeScaleForMode(mode, static_cast<double>(percent) * 0.01);
    state.width = clampWidth(static_cast<std::int32_t>(width));
    state.height = clampHeight(static_cast<std::int32_t>(height));
    return true;
}

std::string formatUiSizeLine(const UiSizeState& state)
{
    const UiSizeState clean = sanitizeUiSize(state);
    return std::string(clean.mode == kUiModeFixed ? "fixed" : "auto") + ' ' +
           std::to_string(std::lround(clean.scale * 100.0)) + ' ' + std::to_string(clean.width) +
           ' ' + std::to_string(clean.height) + '\n';
}

void writeUiSizeFile(const UiSizeState& state)
{
    const std::string path = uiSizeFilePath();
    if (path.empty())
        return;
    const std::filesystem::path file = utf8ToPath(path);
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    platform::replaceFile(file, formatUiSizeLine(state), platform::LineEnds::platform);
}

// ---- The UISZ payload -------------------------------------------------------------------------

std::vector<std::uint8_t> writeUiSizeChunk(const UiSizeState& state)
{
    const UiSizeState clean = sanitizeUiSize(state);
    StateWriter writer;
    writer.putU32(static_cast<std::uint32_t>(clean.mode));
    writer.putU32(static_cast<std::uint32_t>(std::lround(clean.scale * 100.0)));
    writer.putU32(static_cast<std::uint32_t>(clean.width));
    writer.putU32(static_cast<std::uint32_t>(clean.height));
    return writer.take();
}

bool readUiSizeChunk(const std::uint8_t* data, std::size_t size, UiSizeState& out)
{
    if (data == nullptr || size < kUiSizeChunkBytes)
        return false;
    const std::uint32_t mode = readU32(data);
    // Signed: a stored size or scale that reads as negative is as damaged as one of 0.
    const auto percent = static_cast<std::int32_t>(readU32(data + 4));
    const auto width = static_cast<std::int32_t>(readU32(data + 8));
    const auto height = static_cast<std::int32_t>(readU32(data + 12));
    if (mode > 1 || percent <= 0 || width <= 0 || height <= 0)
        return false;
    out.mode = static_cast<std::int32_t>(mode);
    out.scale = sanitizeScaleForMode(out.mode, percent * 0.01);
    out.width = clampWidth(width);
    out.height = clampHeight(height);
    return true;
}

} // namespace PalvoroNQ
