#pragma once

// The page functions that give the page an edit controller's parameters: reading them as JSON
// objects, editing them through the host's begin/perform/end protocol, converting values,
// choosing the selected unit, messages to the processor, and subscriptions whose changes reach
// the page as calls of its global `notifyParameterChange`.

#include "webbridge/Webview.h"

#include "base/source/fobject.h"
#include "public.sdk/source/vst/vsteditcontroller.h"
#include "public.sdk/source/vst/vstparameters.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace webbridge
{

class ParameterDependenciesProxy;

class WebviewControllerBindings : public Bindings
{
  public:
    explicit WebviewControllerBindings(Steinberg::Vst::EditController* controller);
    ~WebviewControllerBindings() override;

    // Binds the functions, then points the one change proxy at `webview`, so subscriptions made
    // for an earlier page report to this one from its first change on.
    void Bind(Webview* webview) override;
    // Change notices stop until the next Bind (the editor is gone).
    void DetachWebview();
    // The same, only while the notices go to `page` (gone or not): another editor's page that
    // bound later keeps its notices.
    void DetachWebview(const std::weak_ptr<Webview* const>& page);
    // Removes every subscription (the controller terminates).
    void UnsubscribeAll();

    static json ParameterToJson(Steinberg::Vst::Parameter* parameter);

    const std::vector<std::pair<std::string, BindingFunction>>& Functions() const
    {
        return functions;
    }
    const std::vector<Steinberg::Vst::ParamID>& Subscribed() const { return subscribed; }

  private:
    json getParameterObject(const json& params);
    json getParameterObjects(const json& params);
    json subscribeParameter(const json& params);
    json setParamNormalized(const json& params);
    json normalizedParamToPlain(const json& params);
    json getParamNormalized(const json& params);
    json beginEdit(const json& params);
    json performEdit(const json& params);
    json endEdit(const json& params);
    json getParameterCount(const json& params);
    json getSelectedUnit(const json& params);
    json selectUnit(const json& params);
    json sendMessage(const json& params);

    std::vector<std::pair<std::string, BindingFunction>> functions;
    Steinberg::IPtr<ParameterDependenciesProxy> proxy;
    std::vector<Steinberg::Vst::ParamID> subscribed;
    Steinberg::Vst::EditController* controller;
};

} // namespace webbridge
