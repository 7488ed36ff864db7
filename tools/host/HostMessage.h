// The messages and attribute lists the test host's context creates. The SDK's host classes
// leak the buffer of every empty binary attribute, which a leak checker then blames on the
// plug-in; these keep each value in a standard container instead.
#pragma once

#include "pluginterfaces/vst/ivstattributes.h"
#include "pluginterfaces/vst/ivstmessage.h"

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace nqhost
{

class AttributeList : public Steinberg::Vst::IAttributeList
{
  public:
    AttributeList();
    virtual ~AttributeList();

    // A getter of another type than the value was set with answers no.
    Steinberg::tresult PLUGIN_API setInt(AttrID id, Steinberg::int64 value) override;
    Steinberg::tresult PLUGIN_API getInt(AttrID id, Steinberg::int64& value) override;
    Steinberg::tresult PLUGIN_API setFloat(AttrID id, double value) override;
    Steinberg::tresult PLUGIN_API getFloat(AttrID id, double& value) override;
    Steinberg::tresult PLUGIN_API setString(AttrID id,
                                            const Steinberg::Vst::TChar* string) override;
    Steinberg::tresult PLUGIN_API getString(AttrID id, Steinberg::Vst::TChar* string,
                                            Steinberg::uint32 sizeInBytes) override;
    Steinberg::tresult PLUGIN_API setBinary(AttrID id, const void* data,
                                            Steinberg::uint32 sizeInBytes) override;
    Steinberg::tresult PLUGIN_API getBinary(AttrID id, const void*& data,
                                            Steinberg::uint32& sizeInBytes) override;

    DECLARE_FUNKNOWN_METHODS

  private:
    using Value = std::variant<Steinberg::int64, double, std::u16string, std::vector<std::uint8_t>>;
    std::map<std::string, Value> values;
};

class Message : public Steinberg::Vst::IMessage
{
  public:
    Message();
    virtual ~Message();

    Steinberg::FIDString PLUGIN_API getMessageID() override;
    void PLUGIN_API setMessageID(Steinberg::FIDString id) override;
    Steinberg::Vst::IAttributeList* PLUGIN_API getAttributes() override;

    DECLARE_FUNKNOWN_METHODS

  private:
    bool hasId = false;
    std::string id;
    Steinberg::IPtr<AttributeList> attributes;
};

} // namespace nqhost
