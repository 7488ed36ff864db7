#include "platform/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace PalvoroNQ::platform
{

void nameThisThread(const char* name) noexcept
{
    if (name == nullptr)
        return;
    // pthread_setname_np refuses a name longer than 15 bytes instead of cutting it.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
}

} // namespace PalvoroNQ::platform
