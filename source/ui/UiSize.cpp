#include "ui/UiSize.h"

#include "platform/Files.h"
#include "core/StateContainer.h"
#include "core/UserFolder.h"

#include <algorithm>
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

constexpr double kStepTolerance = 1e-9;
constexpr long kMaxFileNumber = 100000;
// The file holds one short line; a larger file is no size file of ours.
constexpr std::uint64_t kUiSizeFileReadLimit = 4096;

double sanitizeScaleIn(double scale, double maxScale)
{
    if (!std::isfinite(scale) || scale <= 0.0)
        return 1.0;
    // Rounding first, so that 0.745 becomes 0.75 rather than staying below the range.
    const double rounded = std::round(scale * 100.0) * 0.01;
    return std::clamp(rounded, kUiMinScale, maxScale);
}

double sanitizeScaleForMode(std::int32_t mode, double scale)
{
    return mode == kUiModeFixed ? sanitizeFixedUiScale(scale) : sanitizeUiScale(scale);
}

std::int32_t clampWidth(std::int32_t width)
{
    return std::clamp(width, kUiMinWidth, kUiMaxWidth);
}
std::int32_t clampHeight(std::int32_t height)
{
    return std::clamp(height, kUiMinHeight, kUiMaxHeight);
}

// The cap of computeFrameSize's first step: no information means the largest frame.
double capExtent(std::int32_t available, std::int32_t maxExtent)
{
    return available <= 0 ? maxExtent : std::min(available, maxExtent);
}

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

std::mutex& monitorSourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

UiMonitorSource& monitorSourceStorage()
{
    static UiMonitorSource source;
    return source;
}

UiMonitorSource currentMonitorSource()
{
    std::lock_guard<std::mutex> lock(monitorSourceMutex());
    return monitorSourceStorage();
}

} // namespace

double sanitizeUiScale(double scale)
{
    return sanitizeScaleIn(scale, kUiMaxAutoScale);
}

double sanitizeFixedUiScale(double scale)
{
    return sanitizeScaleIn(scale, kUiMaxFixedScale);
}

UiSizeState sanitizeUiSize(const UiSizeState& state)
{
    UiSizeState out;
    out.mode = state.mode == kUiModeFixed ? kUiModeFixed : kUiModeAuto;
    out.scale = sanitizeScaleForMode(out.mode, state.scale);
    out.width = clampWidth(state.width);
    out.height = clampHeight(state.height);
    return out;
}

double floorToHundredth(double x)
{
    return std::floor(x * 100.0 + kStepTolerance) * 0.01;
}

std::int32_t maxLogicalWidth(double scale)
{
    return static_cast<std::int32_t>(
        std::min(std::floor(kUiMaxPixelWidth / scale + kStepTolerance), double{kUiMaxWidth}));
}

std::int32_t maxLogicalHeight(double scale)
{
    return static_cast<std::int32_t>(
        std::min(std::floor(kUiMaxPixelHeight / scale + kStepTolerance), double{kUiMaxHeight}));
}

std::int32_t availableUiExtent(std::int32_t workAreaExtent)
{
    if (workAreaExtent <= 0)
        return 0;
    return std::max(workAreaExtent - kUiMonitorMargin, 1);
}

double fitScaleFor(std::int32_t workWidth, std::int32_t workHeight)
{
    const double aw = capExtent(availableUiExtent(workWidth), kUiMaxPixelWidth);
    const double ah = capExtent(availableUiExtent(workHeight), kUiMaxPixelHeight);
    return floorToHundredth(std::min(aw * (1.0 / kUiMinWidth), ah * (1.0 / kUiMinHeight)));
}

UiFrameSize computeFrameSize(std::int32_t logicalWidth, std::int32_t logicalHeight, double scale,
                             std::int32_t availableWidth, std::int32_t availableHeight, bool fit)
{
    const double aw = capExtent(availableWidth, kUiMaxPixelWidth);
    const double ah = capExtent(availableHeight, kUiMaxPixelHeight);
    double s = scale;
    if (fit)
    {
        const double fitScale = std::min(ah * (1.0 / kUiMinHeight), aw * (1.0 / kUiMinWidth));
        if (s > fitScale)
            s = std::max(floorToHundredth(fitScale), kUiMinScale);
    }

    // Compared as doubles, so that a tiny scale cannot overflow an integer on the way.
    const auto logical =
        [s](std::int32_t wanted, std::int32_t minExtent, std::int32_t maxExtent, double available)
    {
        double extent = std::clamp(wanted, minExtent, maxExtent);
        extent = std::min(extent, std::floor(available * (1.0 / s) + kStepTolerance));
        return static_cast<std::int32_t>(std::max(extent, static_cast<double>(minExtent)));
    };
    UiFrameSize frame;
    frame.scale = s;
    frame.logicalWidth = logical(logicalWidth, kUiMinWidth, kUiMaxWidth, aw);
    frame.logicalHeight = logical(logicalHeight, kUiMinHeight, kUiMaxHeight, ah);
    frame.pixelWidth = static_cast<std::int32_t>(
        std::min(std::lround(frame.logicalWidth * s), long{kUiMaxPixelWidth}));
    frame.pixelHeight = static_cast<std::int32_t>(
        std::min(std::lround(frame.logicalHeight * s), long{kUiMaxPixelHeight}));
    return frame;
}

UiFrameSize frameForState(const UiSizeState& state, double autoScale, std::int32_t workWidth,
                          std::int32_t workHeight)
{
    const bool fixed = state.mode == kUiModeFixed;
    const double scale = fixed ? sanitizeFixedUiScale(state.scale) : sanitizeUiScale(autoScale);
    return computeFrameSize(state.width, state.height, scale, availableUiExtent(workWidth),
                            availableUiExtent(workHeight), !fixed);
}

// ---- The monitor --------------------------------------------------------------------------

void setUiMonitorSource(UiMonitorSource source)
{
    std::lock_guard<std::mutex> lock(monitorSourceMutex());
    monitorSourceStorage() = std::move(source);
}

double monitorDpiScale(UiMonitorHandle monitor)
{
    const UiMonitorSource source = currentMonitorSource();
    const std::uint32_t dpi = source.dpi ? source.dpi(monitor) : 0;
    return dpi != 0 ? sanitizeUiScale(dpi / 96.0) : 1.0;
}

void monitorWorkArea(UiMonitorHandle monitor, std::int32_t& width, std::int32_t& height)
{
    if (monitor == nullptr)
        return;
    const UiMonitorSource source = currentMonitorSource();
    std::int32_t w = 0, h = 0;
    if (source.workArea && source.workArea(monitor, w, h))
    {
        width = w;
        height = h;
    }
}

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

// ---- The registry -----------------------------------------------------------------------------

UiSizeRegistry& UiSizeRegistry::instance()
{
    static UiSizeRegistry registry;
    return registry;
}

void UiSizeRegistry::registerController(const PalvoroNQController* controller)
{
    const UiSizeState fromFile = readUiSizeFile();
    std::lock_guard<std::mutex> lock(mutex);
    entries.try_emplace(controller, UiSizeEntry{fromFile, nullptr});
}

void UiSizeRegistry::store(const PalvoroNQController* controller, const UiSizeState& state)
{
    const UiSizeState clean = sanitizeUiSize(state);
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = entries.find(controller); it != entries.end())
        it->second.state = clean;
}

void UiSizeRegistry::setView(const PalvoroNQController* controller, NqEditorView* view)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = entries.find(controller); it != entries.end())
        it->second.view = view;
}

void UiSizeRegistry::detachView(const PalvoroNQController* controller, const NqEditorView* view)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = entries.find(controller); it != entries.end() && it->second.view == view)
        it->second.view = nullptr;
}

NqEditorView* UiSizeRegistry::findView(const PalvoroNQController* controller)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(controller);
    return it != entries.end() ? it->second.view : nullptr;
}

bool UiSizeRegistry::copyEntry(const PalvoroNQController* controller, UiSizeState& out)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(controller);
    if (it == entries.end())
        return false;
    out = it->second.state;
    return true;
}

void UiSizeRegistry::erase(const PalvoroNQController* controller)
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.erase(controller);
}

void registerUiSize(const PalvoroNQController* controller)
{
    UiSizeRegistry::instance().registerController(controller);
}

UiSizeState uiSizeFor(const PalvoroNQController* controller)
{
    UiSizeState state;
    if (UiSizeRegistry::instance().copyEntry(controller, state))
        return state;
    return readUiSizeFile();
}

void storeUiSize(const PalvoroNQController* controller, const UiSizeState& state)
{
    UiSizeRegistry::instance().store(controller, state);
}

void unregisterUiSize(const PalvoroNQController* controller)
{
    UiSizeRegistry::instance().erase(controller);
}

} // namespace PalvoroNQ
