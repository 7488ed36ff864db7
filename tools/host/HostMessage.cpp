/*
 * Stores the attributes of a message in a map from id to a variant, and hands out messages that
 * each own one such list. Setters copy their input in, so the caller's buffers may go afterwards.
 * Getters check the stored type first and convert nothing: an integer read as a double fails. The
 * list is kept by reference count and lives at least as long as its message.
 */
#include "host/HostMessage.h"

#include <algorithm>
#include <cstring>

namespace nqhost
{

using namespace Steinberg;
using namespace Steinberg::Vst;

AttributeList::AttributeList(){FUNKNOWN_CTOR} AttributeList::~AttributeList(){FUNKNOWN_DTOR}

IMPLEMENT_FUNKNOWN_METHODS(AttributeList, IAttributeList, IAttributeList::iid)

    tresult PLUGIN_API AttributeList::setInt(AttrID id, int64 value)
{
    if (id == nullptr)
        return kInvalidArgument;
    // Replaces any earlier value under the id, even one of another type.
    values[id] = value;
    return kResultOk;
}

tresult PLUGIN_API AttributeList::getInt(AttrID id, int64& value)
{
    // A null id is treated as not found, since a std::string key cannot be made from it.
    const auto it = id ? values.find(id) : values.end();
    if (it == values.end() || !std::holds_alternative<int64>(it->second))
        return kResultFalse;
    value = std::get<int64>(it->second);
    return kResultOk;
}

tresult PLUGIN_API AttributeList::setFloat(AttrID id, double value)
{
    if (id == nullptr)
        return kInvalidArgument;
    values[id] = value;
    return kResultOk;
}

tresult PLUGIN_API AttributeList::getFloat(AttrID id, double& value)
{
    const auto it = id ? values.find(id) : values.end();
    if (it == values.end() || !std::holds_alternative<double>(it->second))
        return kResultFalse;
    value = std::get<double>(it->second);
    return kResultOk;
}

tresult PLUGIN_API AttributeList::setString(AttrID id, const TChar* string)
{
    if (id == nullptr || string == nullptr)
        return kInvalidArgument;
    // Copies up to the terminating zero, so the caller's text must have one.
    values[id] = std::u16string(reinterpret_cast<const char16_t*>(string));
    return kResultOk;
}

tresult PLUGIN_API AttributeList::getString(AttrID id, TChar* string, uint32 sizeInBytes)
{
    const auto it = id ? values.find(id) : values.end();
    // Room for at least the terminator is needed, or the subtraction below would wrap around.
    if (it == values.end() || !std::holds_alternative<std::u16string>(it->second) ||
        string == nullptr || sizeInBytes < sizeof(TChar))
        return kResultFalse;
    const std::u16string& text = std::get<std::u16string>(it->second);
    // The size is in bytes and one unit is kept for the terminator: 8 bytes hold 8 / 2 - 1 = 3
    // units, so "hello" is cut to "hel".
    const std::size_t units = std::min<std::size_t>(text.size(), sizeInBytes / sizeof(TChar) - 1);
    std::memcpy(string, text.data(), units * sizeof(TChar));
    string[units] = 0;
    return kResultOk;
}

tresult PLUGIN_API AttributeList::setBinary(AttrID id, const void* data, uint32 sizeInBytes)
{
    // Null data is accepted with size 0, which stores an empty value that getBinary later finds.
    if (id == nullptr || (data == nullptr && sizeInBytes != 0))
        return kInvalidArgument;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    values[id] = sizeInBytes ? std::vector<std::uint8_t>(bytes, bytes + sizeInBytes)
                             : std::vector<std::uint8_t>();
    return kResultOk;
}

tresult PLUGIN_API AttributeList::getBinary(AttrID id, const void*& data, uint32& sizeInBytes)
{
    const auto it = id ? values.find(id) : values.end();
    if (it == values.end() || !std::holds_alternative<std::vector<std::uint8_t>>(it->second))
    {
        sizeInBytes = 0;
        return kResultFalse;
    }
    const auto& bytes = std::get<std::vector<std::uint8_t>>(it->second);
    // Points into the stored vector, so it holds only until this id is set again or the list is
    // destroyed.
    data = bytes.data();
    sizeInBytes = static_cast<uint32>(bytes.size());
    return kResultOk;
}

Message::Message()
    : attributes(owned(new AttributeList())){FUNKNOWN_CTOR} Message::~Message(){FUNKNOWN_DTOR}

      IMPLEMENT_FUNKNOWN_METHODS(Message, IMessage, IMessage::iid)

          FIDString PLUGIN_API Message::getMessageID()
{
    return hasId ? id.c_str() : nullptr;
}

void PLUGIN_API Message::setMessageID(FIDString newId)
{
    // Remembers null apart from an empty id, so getMessageID can return null again.
    hasId = newId != nullptr;
    id = newId ? newId : "";
}

IAttributeList* PLUGIN_API Message::getAttributes()
{
    // A borrowed pointer: no reference is added, so the caller must not release it.
    return attributes.get();
}

} // namespace nqhost
