/*
 * Counts nested module entries atomically and holds the library handle from the first entry to the
 * last exit.
 */
#include "vst3/ModuleEntry.h"

#include <atomic>

namespace Steinberg
{

void* moduleHandle = nullptr;

namespace
{
std::atomic<int> moduleCounter{0};
}

bool enterModule(void* sharedLibraryHandle)
{
    if (++moduleCounter == 1)
        moduleHandle = sharedLibraryHandle;
    return true;
}

bool exitModule()
{
    int count = moduleCounter.load();
    // A failed exchange reloads count, so the zero check runs again before each new try.
    do
    {
        if (count <= 0)
            return false;
    } while (!moduleCounter.compare_exchange_weak(count, count - 1));
    if (count == 1)
        moduleHandle = nullptr;
    return true;
}

} // namespace Steinberg
