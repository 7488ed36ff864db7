/*
 * Passes run-loop timer ticks to the dialog that owns the handler, and gives the handler its
 * reference counting and interface lookup.
 */
#include "platform/FileDialog.h"

namespace PalvoroNQ::platform
{

void PLUGIN_API FileDialog::Handler::onTimer()
{
    // The run loop may drop its reference while the dialog finishes.
    Steinberg::IPtr<Handler> keep(this);
    if (owner != nullptr)
        owner->onTimer();
}

IMPLEMENT_REFCOUNT(FileDialog::Handler)

Steinberg::tresult PLUGIN_API FileDialog::Handler::queryInterface(const Steinberg::TUID iid,
                                                                  void** obj)
{
    // A match adds a reference and returns at once, so the lines below serve only unknown ids.
    QUERY_INTERFACE(iid, obj, Steinberg::FUnknown::iid, Steinberg::Linux::ITimerHandler)
    QUERY_INTERFACE(iid, obj, Steinberg::Linux::ITimerHandler::iid, Steinberg::Linux::ITimerHandler)
    *obj = nullptr;
    return Steinberg::kNoInterface;
}

} // namespace PalvoroNQ::platform
