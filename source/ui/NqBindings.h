#pragma once

// The editor page's own functions: meters and information, the instance's meta record, the
// selected layer, the copy switch, the learn run, the layer samples and kits, reset values, the
// version and links; then the three size functions and the key forwarding. Every function runs
// on the host's user-interface thread and works on the controller it was made for.

#include "webbridge/Webview.h"

#include <cstdint>
#include <memory>
#include <string>

namespace PalvoroNQ
{

class PalvoroNQController;

class NqBindings : public webbridge::Bindings
{
  public:
    explicit NqBindings(PalvoroNQController& controller) : controller(controller) {}
    void Bind(webbridge::Webview* webview) override;

  private:
    PalvoroNQController& controller;
};

std::unique_ptr<webbridge::Bindings> makeNqBindings(PalvoroNQController& controller);

// getUiSize, setUiScale and setWindowSize, on the controller's open editor.
void nqBindUiSizeFunctions(webbridge::Webview* webview, PalvoroNQController& controller);
// forwardKeyToHost alone.
void bindHostKeyForwarding(webbridge::Webview* webview);

// Positional arguments. A parameter value that is not an array has no arguments.
// A boolean as it is, a number as true unless 0, else `fallback`.
bool boolArg(const webbridge::json& params, std::size_t index, bool fallback);
// A number as an int32, truncated toward zero and saturated at the ends; else `fallback`.
std::int32_t intArg(const webbridge::json& params, std::size_t index, std::int32_t fallback);
// A string as it is, else empty.
std::string stringArg(const webbridge::json& params, std::size_t index);
// A boolean as 0 or 1, a number as intArg reads it, else 0.
std::int32_t flagArg(const webbridge::json& params, std::size_t index);

// {"ok": ok}, with "error" only when not ok and the text is not empty.
webbridge::json okErrorResult(bool ok, const std::string& error);

} // namespace PalvoroNQ
