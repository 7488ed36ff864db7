#pragma once

// The page's four update functions. Each answers the current update result; none waits for the
// network.

#include "update/UpdateCheck.h"
#include "webbridge/Webview.h"

namespace PalvoroNQ
{

class UpdateBindings : public webbridge::Bindings
{
  public:
    // The process's check; tests give a state of their own.
    explicit UpdateBindings(UpdateCheckState& state = updateCheckInstance()) : state(state) {}

    // getUpdateCheckResult, setUpdateCheckEnabled, remindUpdateLater, skipUpdateVersion.
    void Bind(webbridge::Webview* webview) override;

  private:
    UpdateCheckState& state;
};

} // namespace PalvoroNQ
