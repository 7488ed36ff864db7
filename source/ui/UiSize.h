#pragma once

// The editor's size and scale: the size record and the rules that keep it valid, the frame a
// record gives on a monitor, the process-wide registry of each controller's size and open view,
// the file ui-size.txt that carries the last closed editor's size to new instances, and the
// payload of the controller state chunk UISZ. The record lives in those three places under the
// same rules. Everything here runs on the host's user-interface thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace PalvoroNQ
{

class PalvoroNQController;
class NqEditorView;

inline constexpr std::int32_t kUiMinWidth = 1180;
inline constexpr std::int32_t kUiMinHeight = 720;
inline constexpr std::int32_t kUiMaxWidth = 3840;
inline constexpr std::int32_t kUiMaxHeight = 2400;
inline constexpr std::int32_t kUiDefaultWidth = 1320;
inline constexpr std::int32_t kUiDefaultHeight = 780;
inline constexpr std::int32_t kUiMaxPixelWidth = 3840;
inline constexpr std::int32_t kUiMaxPixelHeight = 2400;
inline constexpr double kUiMinScale = 0.75;
inline constexpr double kUiMaxAutoScale = 3.25;
inline constexpr double kUiMaxFixedScale = 2.0;
// Kept free on the monitor around the editor, in pixels along each axis.
inline constexpr std::int32_t kUiMonitorMargin = 120;
inline constexpr double kUiScalePresets[] = {0.75, 1.0, 1.25, 1.5, 1.75, 2.0};

inline constexpr std::int32_t kUiModeAuto = 0;  // the scale follows the monitor or the host
inline constexpr std::int32_t kUiModeFixed = 1; // the user's scale

inline constexpr std::size_t kUiSizeChunkBytes = 16;

struct UiSizeState
{
    std::int32_t mode = kUiModeAuto;
    // Fixed mode: the user's scale. Stored by an auto-mode editor: the scale it last used.
    double scale = 1.0;
    std::int32_t width = kUiDefaultWidth; // logical (CSS) pixels
    std::int32_t height = kUiDefaultHeight;

    bool operator==(const UiSizeState&) const = default;
};

struct UiFrameSize
{
    double scale = 1.0;
    std::int32_t logicalWidth = 0;
    std::int32_t logicalHeight = 0;
    std::int32_t pixelWidth = 0; // asked of the host
    std::int32_t pixelHeight = 0;

    bool operator==(const UiFrameSize&) const = default;
};

// Scales are whole hundredths. A scale that is not finite or not above 0 gives 1.0; any other is
// rounded to the hundredth (halves away from zero), then clamped to the mode's range.
double sanitizeUiScale(double scale);      // auto mode: 0.75..3.25
double sanitizeFixedUiScale(double scale); // fixed mode: 0.75..2.0
// Mode 0 or 1 (any other becomes auto), the mode's scale rule, the size clamped to its ranges.
UiSizeState sanitizeUiSize(const UiSizeState& state);
// The mode's scale rule (fixed or auto) and the size clamps, as sanitizeUiSize applies them.
double sanitizeScaleForMode(std::int32_t mode, double scale);
std::int32_t clampWidth(std::int32_t width);
std::int32_t clampHeight(std::int32_t height);

double floorToHundredth(double x);
std::int32_t maxLogicalWidth(double scale);
std::int32_t maxLogicalHeight(double scale);
// The area the editor may fill on a monitor of that work area: the margin taken off each axis
// (at least 1 left); an extent at or below 0 means no information and gives 0.
std::int32_t availableUiExtent(std::int32_t workAreaExtent);
// The largest scale, in hundredths, at which the minimum size fits the work area less the margin;
// not clamped to the scale range.
double fitScaleFor(std::int32_t workWidth, std::int32_t workHeight);

// The frame of a logical size at a scale in an available area (0: no information). With `fit`
// the scale shrinks in hundredths, never below 0.75, until the minimum size fits; the logical
// size then shrinks to what fits, never below the minimum.
UiFrameSize computeFrameSize(std::int32_t logicalWidth, std::int32_t logicalHeight, double scale,
                             std::int32_t availableWidth, std::int32_t availableHeight, bool fit);
// The frame of a state on a monitor: auto mode uses `autoScale` and fits the monitor, fixed mode
// keeps the state's scale and only shrinks the logical size.
UiFrameSize frameForState(const UiSizeState& state, double autoScale, std::int32_t workWidth,
                          std::int32_t workHeight);

// ---- The monitor --------------------------------------------------------------------------
// An opaque monitor of the platform layer; null means none.
using UiMonitorHandle = const void*;
// Where the editor learns a monitor's DPI (0 when unknown) and work area (false when unknown).
// The platform layer installs its own; the default knows no monitor.
struct UiMonitorSource
{
    std::function<std::uint32_t(UiMonitorHandle)> dpi;
    std::function<bool(UiMonitorHandle, std::int32_t& width, std::int32_t& height)> workArea;
};
void setUiMonitorSource(UiMonitorSource source);
// sanitizeUiScale(dpi / 96) for a known DPI, else 1.0.
double monitorDpiScale(UiMonitorHandle monitor);
// The monitor's work-area size; both left unchanged for a null monitor or when it is unknown.
void monitorWorkArea(UiMonitorHandle monitor, std::int32_t& width, std::int32_t& height);

// ---- ui-size.txt ------------------------------------------------------------------------------
// One line: "auto" or "fixed", the scale in percent, the width and the height, e.g.
// "fixed 125 1400 820".
std::string uiSizeFilePath(); // empty without a user folder
// The file's first line, or the default state when it is missing, empty or does not parse.
UiSizeState readUiSizeFile();
// Replaces `state` only when the line parses: four tokens or more, a mode word, three whole
// base-10 numbers in 1..100000; the scale and size then follow the rules above.
bool parseUiSizeText(const std::string& line, UiSizeState& state);
std::string formatUiSizeLine(const UiSizeState& state); // ends with a line feed
// Creates the folders and writes the line; failures are ignored.
void writeUiSizeFile(const UiSizeState& state);

// ---- The UISZ payload -------------------------------------------------------------------------
// Mode, scale in percent, width, height: four little-endian 32-bit integers, sanitised.
std::vector<std::uint8_t> writeUiSizeChunk(const UiSizeState& state);
// False for fewer than 16 bytes (more are ignored), a mode other than 0 or 1, or a percent,
// width or height at or below 0; otherwise the sanitised state.
bool readUiSizeChunk(const std::uint8_t* data, std::size_t size, UiSizeState& out);

// ---- The registry -----------------------------------------------------------------------------
struct UiSizeEntry
{
    UiSizeState state;
    NqEditorView* view = nullptr; // the controller's open editor; not owned
};

// One per process. Every operation holds the mutex for its own duration only and calls nothing
// out while holding it; the file is read before the mutex is taken.
class UiSizeRegistry
{
  public:
    static UiSizeRegistry& instance();

    // Reads ui-size.txt, then makes an entry with that state and no view, unless the controller
    // has one already (which is then left as it is).
    void registerController(const PalvoroNQController* controller);
    // Sanitises the state into an existing entry, keeping its view.
    void store(const PalvoroNQController* controller, const UiSizeState& state);
    void setView(const PalvoroNQController* controller, NqEditorView* view);
    // Clears the entry's view only while it is still `view`.
    void detachView(const PalvoroNQController* controller, const NqEditorView* view);
    NqEditorView* findView(const PalvoroNQController* controller);
    bool copyEntry(const PalvoroNQController* controller, UiSizeState& out);
    void erase(const PalvoroNQController* controller);

  private:
    std::mutex mutex;
    std::map<const PalvoroNQController*, UiSizeEntry> entries;
};

// What the controller calls: on initialize, getState, setState (a valid UISZ) and terminate.
void registerUiSize(const PalvoroNQController* controller);
// The registered state; for a controller that is not registered, ui-size.txt read anew.
UiSizeState uiSizeFor(const PalvoroNQController* controller);
void storeUiSize(const PalvoroNQController* controller, const UiSizeState& state);
void unregisterUiSize(const PalvoroNQController* controller);

} // namespace PalvoroNQ
