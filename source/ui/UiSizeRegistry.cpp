// The process-wide registry of each controller's editor size and open view.
#include "ui/UiSize.h"

namespace PalvoroNQ
{

UiSizeRegistry& UiSizeRegistry::instance()
{
    // A function-local static is built once, on first use, even when several threads make that
    // first call together.
    static UiSizeRegistry registry;
    return registry;
}

void UiSizeRegistry::registerController(const PalvoroNQController* controller)
{
    // The read runs before the lock is taken, so other callers do not wait for it.
    const UiSizeState fromFile = readUiSizeFile();
    std::lock_guard<std::mutex> lock(mutex);
    // try_emplace leaves an existing entry alone: registering a controller twice keeps its stored
    // size and open view, and the state just read is dropped.
    entries.try_emplace(controller, UiSizeEntry{fromFile, nullptr});
}

void UiSizeRegistry::store(const PalvoroNQController* controller, const UiSizeState& state)
{
    const UiSizeState clean = sanitizeUiSize(state);
    std::lock_guard<std::mutex> lock(mutex);
    // A controller that was never registered, or is already erased, is ignored; a late store
    // cannot bring its entry back.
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
    // The view must match, so that a late detach cannot clear a successor: after setView(A) and
    // setView(B), detaching A leaves B in place.
    if (auto it = entries.find(controller); it != entries.end() && it->second.view == view)
        it->second.view = nullptr;
}

NqEditorView* UiSizeRegistry::findView(const PalvoroNQController* controller)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(controller);
    // Null stands both for an unknown controller and for a registered one without a view.
    return it != entries.end() ? it->second.view : nullptr;
}

bool UiSizeRegistry::copyEntry(const PalvoroNQController* controller, UiSizeState& out)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(controller);
    if (it == entries.end())
        return false;
    // The state is copied out under the lock, so a later erase does not affect the caller; on
    // false `out` keeps its value.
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
    // An unregistered controller gets the file's state, and no entry is made for it.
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

