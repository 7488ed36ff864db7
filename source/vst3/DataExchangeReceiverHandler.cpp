/*
 * Keeps a small table of open queues and drives the receiver from it. onMessage claims a message
 * by its id, checks its attributes, then opens a queue, closes it or passes on one block. Closing
 * and blocks act only on a context that an earlier opening put in the table, so the order of
 * messages matters. With a null receiver the table is still kept and just the calls are left out.
 * In the other direction, onTimer sends a poll message while an open queue has asked for it.
 */
#include "vst3/DataExchangeReceiverHandler.h"

#include <cstring>
#include <limits>

namespace Steinberg
{
namespace Vst
{

namespace
{
// Attributes travel as int64, so the range is checked before narrowing: -1 or 4294967296 is
// refused instead of wrapping to another number. On failure out keeps its old value.
bool uint32Attribute(IAttributeList* attributes, const char* name, uint32& out)
{
    int64 value = 0;
    if (attributes == nullptr || attributes->getInt(name, value) != kResultOk || value < 0 ||
        value > static_cast<int64>(std::numeric_limits<uint32>::max()))
        return false;
    out = static_cast<uint32>(value);
    return true;
}
} // namespace

DataExchangeReceiverHandler::OpenQueue*
DataExchangeReceiverHandler::find(DataExchangeUserContextID userContextID)
{
    for (OpenQueue& q : open)
        if (q.used && q.userContextID == userContextID)
            return &q;
    return nullptr;
}

bool DataExchangeReceiverHandler::onMessage(IMessage* message)
{
    if (message == nullptr)
        return false;
    const char* id = message->getMessageID();
    if (id == nullptr)
        return false;
    const bool opened = std::strcmp(id, DataExchangeMessages::kQueueOpened) == 0;
    const bool closed = std::strcmp(id, DataExchangeMessages::kQueueClosed) == 0;
    const bool block = std::strcmp(id, DataExchangeMessages::kBlock) == 0;
    if (!opened && !closed && !block)
        return false;
    IAttributeList* attributes = message->getAttributes();
    uint32 context = 0;
    if (!uint32Attribute(attributes, "userContextID", context))
        return true;

    if (opened)
    {
        uint32 blockSize = 0;
        if (!uint32Attribute(attributes, "blockSize", blockSize))
            return true;
        int64 poll = 0;
        // The result is not checked, so a message without this attribute still opens its queue.
        attributes->getInt("poll", poll);
        // Opening a context again reuses its slot, so a context never takes two; otherwise the
        // first unused slot is taken.
        OpenQueue* q = find(context);
        if (q == nullptr)
            for (OpenQueue& candidate : open)
                if (!candidate.used)
                {
                    q = &candidate;
                    break;
                }
        if (q == nullptr)
            return true;
        *q = {true, context, blockSize, poll != 0};
        // Messages arrive on the user-interface thread: a wish for a background thread cannot
        // be granted and changes nothing.
        TBool background = false;
        if (receiver != nullptr)
            receiver->queueOpened(context, blockSize, background);
        return true;
    }

    OpenQueue* q = find(context);
    if (q == nullptr)
        return true;
    if (closed)
    {
        *q = {};
        // The slot is already empty here, so needsPoll no longer counts this queue during the
        // call.
        if (receiver != nullptr)
            receiver->queueClosed(context);
        return true;
    }

    uint32 blockID = 0;
    const void* data = nullptr;
    uint32 size = 0;
    if (!uint32Attribute(attributes, "blockID", blockID) ||
        attributes->getBinary("data", data, size) != kResultOk || data == nullptr)
        return true;
    // The receiver reads the block; the binary's own size is what is there to read.
    DataExchangeBlock received{const_cast<void*>(data), size, blockID};
    if (receiver != nullptr)
        receiver->onDataExchangeBlocksReceived(context, 1, &received, false);
    return true;
}

bool DataExchangeReceiverHandler::needsPoll() const
{
    for (const OpenQueue& q : open)
        if (q.used && q.poll)
            return true;
    return false;
}

void DataExchangeReceiverHandler::onTimer(ComponentBase& controller)
{
    if (!needsPoll())
        return;
    // owned takes over the reference that allocateMessage returned, so the message is released at
    // the end of the block.
    if (IPtr<IMessage> message = owned(controller.allocateMessage()))
    {
        message->setMessageID(DataExchangeMessages::kPoll);
        controller.sendMessage(message);
    }
}

} // namespace Vst
} // namespace Steinberg
