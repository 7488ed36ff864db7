/*
 * Turns the processor's editor messages into a blocking wait: a helper announces an open or closed
 * editor, and the loop processes silence, delivers the exchange blocks and inspects the new ones.
 * It all runs on the calling thread and calls process itself, so the plug-in's audio thread must
 * be stopped first. The exchange's delivery record is borrowed for the wait and cut back to its
 * earlier length.
 */
#include "host/KitWait.h"
#include "protocol/NqMessages.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace nqhost
{

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

bool sendEditorOpen(Plugin& plugin, bool open)
{
    auto message = plugin.createMessage(NqMessages::kEditorOpen);
    if (!message)
        return false;
    message->getAttributes()->setInt(NqMessages::kOpen, open ? 1 : 0);
    return plugin.processorConnection() != nullptr &&
           plugin.processorConnection()->notify(message.get()) == kResultOk;
}

} // namespace

bool waitForKit(Plugin& plugin, ProcessBlock& block, double timeoutSeconds, NqUiSnapshot* last)
{
    DataExchangeHost& exchange = plugin.dataExchange();
    const bool recorded = exchange.recordDeliveries;
    exchange.recordDeliveries = true;
    const std::size_t seen = exchange.deliveries.size();
    const auto position = block.context().projectTimeSamples;
    if (!sendEditorOpen(plugin, true))
        return false;

    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration<double>(timeoutSeconds > 0.0 ? timeoutSeconds : 0.0);
    bool done = false;
    std::size_t next = seen;
    while (!done)
    {
        block.fillInputs(0.0);
        block.setNumSamples(block.maxSamples());
        if (plugin.process(block) != kResultOk)
            break;
        exchange.deliver();
        // The index carries over between passes, so a delivery is looked at once. With 3
        // deliveries recorded beforehand, the first one examined is index 3.
        for (; next < exchange.deliveries.size() && !done; ++next)
        {
            const auto& d = exchange.deliveries[next];
            if (d.userContextID != 0 || d.bytes.size() < sizeof(NqUiSnapshot))
                continue;
            NqUiSnapshot snapshot;
            // Copied rather than cast, since the byte buffer promises no alignment for the
            // snapshot type.
            std::memcpy(static_cast<void*>(&snapshot), d.bytes.data(), sizeof snapshot);
            if ((snapshot.flags & kNqUiKitRequestPending) == 0)
            {
                done = true;
                if (last != nullptr)
                    *last = snapshot;
            }
        }
        if (!done)
        {
            // Tested only after a block was processed and inspected, so a timeout of 0 still
            // allows one attempt.
            if (std::chrono::steady_clock::now() > deadline)
                break;
            // The loader works on its own thread; spinning here would only take its core.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    sendEditorOpen(plugin, false);
    exchange.deliver();
    exchange.deliveries.resize(seen);
    exchange.recordDeliveries = recorded;
    block.context().projectTimeSamples = position;
    if (!done)
        return false;
    // Reached only on success; after a timeout or a failed process call there is no restart.
    return plugin.setActive(false) == kResultOk && plugin.setActive(true) == kResultOk;
}

} // namespace nqhost
