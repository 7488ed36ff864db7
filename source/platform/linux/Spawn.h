#pragma once

// posix_spawn's file actions, released with their owner.

#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace PalvoroNQ::platform
{

struct SpawnActions
{
    posix_spawn_file_actions_t actions;
    bool ok;
    SpawnActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions()
    {
        if (ok)
            posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

} // namespace PalvoroNQ::platform
