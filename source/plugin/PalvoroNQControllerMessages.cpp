// The controller's messages to the processor and the project's dirty mark.
#include "plugin/PalvoroNQController.h"

#include "model/InstanceMeta.h"

#include "pluginterfaces/vst/ivstmessage.h"
#include "protocol/NqMessages.h"

#include <span>
#include <string>

namespace PalvoroNQ
{

using namespace Steinberg;
using namespace Steinberg::Vst;

struct PalvoroNQController::MessageAttribute
{
    enum class Kind
    {
        Int,
        Binary,
    };
    const char* name;
    Kind kind;
    std::int64_t intValue = 0;
    std::span<const std::uint8_t> bytes = {};

    static MessageAttribute integer(const char* name, std::int64_t value)
    {
        return {name, Kind::Int, value, {}};
    }
    static MessageAttribute binary(const char* name, std::span<const std::uint8_t> bytes)
    {
        return {name, Kind::Binary, 0, bytes};
    }
};

void PalvoroNQController::sendProcessorMessage(const char* id,
                                               std::initializer_list<MessageAttribute> attributes)
{
    IPtr<IMessage> message = owned(allocateMessage());
    if (!message)
        return;
    message->setMessageID(id);
    if (IAttributeList* list = message->getAttributes())
    {
        // Hosts copy a binary with memcpy; an empty one still gets a valid pointer.
        static const std::uint8_t kNoBytes = 0;
        for (const MessageAttribute& attribute : attributes)
        {
            if (attribute.kind == MessageAttribute::Kind::Int)
            {
                list->setInt(attribute.name, attribute.intValue);
                continue;
            }
            const void* data = attribute.bytes.empty() ? &kNoBytes : attribute.bytes.data();
            list->setBinary(attribute.name, data, static_cast<uint32>(attribute.bytes.size()));
        }
    }
    sendMessage(message);
}

void PalvoroNQController::sendEditorOpen(bool open)
{
    sendProcessorMessage(NqMessages::kEditorOpen,
                         {MessageAttribute::integer(NqMessages::kOpen, open ? 1 : 0)});
}

void PalvoroNQController::sendLearn(bool on)
{
    sendProcessorMessage(NqMessages::kLearn,
                         {MessageAttribute::integer(NqMessages::kOn, on ? 1 : 0)});
}

void PalvoroNQController::sendKit()
{
    const std::string json = serializeKitState(kitState);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json.data()),
                                              json.size());
    sendProcessorMessage(NqMessages::kSetKit,
                         {MessageAttribute::binary(NqMessages::kKitJson, bytes)});
    markDirty();
}

void PalvoroNQController::sendMeta()
{
    const std::vector<std::uint8_t> bytes = writeInstanceMeta(meta);
    sendProcessorMessage(NqMessages::kSetMeta,
                         {MessageAttribute::binary(NqMessages::kMeta, bytes)});
    markDirty();
}

void PalvoroNQController::sendModel()
{
    sendProcessorMessage(NqMessages::kSetModel,
                         {MessageAttribute::binary(NqMessages::kFingerprint, fprtBytes),
                          MessageAttribute::binary(NqMessages::kTemplate, tmplBytes)});
    markDirty();
}

void PalvoroNQController::markDirty()
{
    // The SDK asked the handler for IComponentHandler2 when it was set, and asks nothing
    // without one.
    setDirty(true);
}

} // namespace PalvoroNQ
