// Waiting for the plug-in's kit loader as a host-side program can see it: through the meter
// blocks the processor sends to the controller while the editor is open.
#pragma once

#include "host/TestHost.h"

#include "protocol/NqUiSnapshot.h"

namespace nqhost
{

// Sends "PalvoroNQ.EditorOpen" 1 and processes silence in calls of the block's size until a
// meter block shows no kit request pending (flag 0x100 clear: the loader has built the last
// request, and the engine takes that kit at its next chunk), then "PalvoroNQ.EditorOpen" 0 and
// a restart of processing (setActive false, then true), so that what follows starts at engine
// sample 0 with the kit in place. The block's transport position is restored. Processing must
// be active. False when no such block arrived within `timeoutSeconds` of wall time. `last`,
// when given, receives the block that ended the wait.
bool waitForKit(Plugin& plugin, ProcessBlock& block, double timeoutSeconds,
                NqUiSnapshot* last = nullptr);

} // namespace nqhost
