// The controller's side of the message path of data exchange: turns the processor's queue
// messages back into the IDataExchangeReceiver calls a host would make, so that the receiver
// sees the same calls whether the host exchanged the blocks or messages carried them.
//
// Wiring, all on the user-interface thread:
//   notify(message):  if (dataExchangeReceiver.onMessage(message)) return kResultOk;  (first)
//   the 50 ms timer:  dataExchangeReceiver.onTimer(*this);
// Blocks are valid only during the receiver's call, as with a host.
#pragma once

#include "vst3/DataExchange.h"

#include "pluginterfaces/vst/ivstmessage.h"
#include "public.sdk/source/vst/vstcomponentbase.h"

#include <array>

namespace Steinberg
{
namespace Vst
{

class DataExchangeReceiverHandler
{
  public:
    explicit DataExchangeReceiverHandler(IDataExchangeReceiver* receiver) : receiver(receiver) {}

    // True when the message belongs to data exchange (it is then consumed, also when its
    // attributes are damaged and nothing is called).
    bool onMessage(IMessage* message);

    // True while a queue of the message path is open whose processor has no timer of its own.
    bool needsPoll() const;
    // On each tick of the controller's timer: asks the processor to deliver its waiting blocks,
    // when a queue needs that.
    void onTimer(ComponentBase& controller);

    // Queues forgotten (the processor disconnected).
    void reset() { open = {}; }

  private:
    struct OpenQueue
    {
        bool used = false;
        DataExchangeUserContextID userContextID = 0;
        uint32 blockSize = 0;
        bool poll = false;
    };
    OpenQueue* find(DataExchangeUserContextID userContextID);

    IDataExchangeReceiver* receiver;
    // A processor opens a handful of queues; any further ones are refused.
    std::array<OpenQueue, 8> open{};
};

} // namespace Vst
} // namespace Steinberg
