#pragma once

#include "model/ParamTable.h"

#include "public.sdk/source/vst/vstparameters.h"

#include <type_traits>

// The host-facing parameter objects that createParameter makes. Hosts may hand any double to
// these operations (values outside 0..1, not-a-number, typed text in any form), so every
// operation here limits what it is given and what it returns to the parameter's range.
namespace PalvoroNQ
{

// A continuous parameter (linear, logarithmic or square mapping) that converts and shows its
// values by its ParamSpec. Typed text is read by the base as a plain number and converted by
// toNormalized.
class NqRangeParameter : public Steinberg::Vst::RangeParameter
{
  public:
    NqRangeParameter(const Steinberg::Vst::TChar* title, ParamID tag,
                     const Steinberg::Vst::TChar* units, const ParamSpec& spec,
                     Steinberg::int32 flags);
    ~NqRangeParameter() override;

    void toString(Steinberg::Vst::ParamValue valueNormalized,
                  Steinberg::Vst::String128 string) const override;
    bool fromString(const Steinberg::Vst::TChar* string,
                    Steinberg::Vst::ParamValue& valueNormalized) const override;
    Steinberg::Vst::ParamValue toPlain(Steinberg::Vst::ParamValue valueNormalized) const override;
    Steinberg::Vst::ParamValue toNormalized(Steinberg::Vst::ParamValue plainValue) const override;

    const ParamSpec& spec() const { return spec_; }

    OBJ_METHODS(NqRangeParameter, RangeParameter)

  private:
    ParamSpec spec_;
};

// A list parameter: the SDK's list texts, with normalized values outside 0..1 limited before
// they pick an entry.
class NqListParameter : public Steinberg::Vst::StringListParameter
{
  public:
    NqListParameter(const Steinberg::Vst::TChar* title, ParamID tag, Steinberg::int32 flags);

    void toString(Steinberg::Vst::ParamValue valueNormalized,
                  Steinberg::Vst::String128 string) const override;
    bool fromString(const Steinberg::Vst::TChar* string,
                    Steinberg::Vst::ParamValue& valueNormalized) const override;
    Steinberg::Vst::ParamValue toPlain(Steinberg::Vst::ParamValue valueNormalized) const override;
    Steinberg::Vst::ParamValue toNormalized(Steinberg::Vst::ParamValue plainValue) const override;

    OBJ_METHODS(NqListParameter, StringListParameter)
};

// An integer parameter: the SDK's integer texts and steps, limited to its range.
class NqIntegerParameter : public Steinberg::Vst::RangeParameter
{
  public:
    NqIntegerParameter(const Steinberg::Vst::TChar* title, ParamID tag, const ParamSpec& spec,
                       Steinberg::int32 flags);

    bool fromString(const Steinberg::Vst::TChar* string,
                    Steinberg::Vst::ParamValue& valueNormalized) const override;
    Steinberg::Vst::ParamValue toPlain(Steinberg::Vst::ParamValue valueNormalized) const override;
    Steinberg::Vst::ParamValue toNormalized(Steinberg::Vst::ParamValue plainValue) const override;

    OBJ_METHODS(NqIntegerParameter, RangeParameter)
};

// An on/off parameter with one step. It shows "On" from 0.5 up, where the engine switches it on;
// it reads back "On" and "Off" (in any letter case) and numbers, limited to 0..1.
class NqToggleParameter : public Steinberg::Vst::Parameter
{
  public:
    NqToggleParameter(const Steinberg::Vst::TChar* title, ParamID tag,
                      Steinberg::Vst::ParamValue defaultNormalized, Steinberg::int32 flags);

    void toString(Steinberg::Vst::ParamValue valueNormalized,
                  Steinberg::Vst::String128 string) const override;
    bool fromString(const Steinberg::Vst::TChar* string,
                    Steinberg::Vst::ParamValue& valueNormalized) const override;
    Steinberg::Vst::ParamValue toPlain(Steinberg::Vst::ParamValue valueNormalized) const override;
    Steinberg::Vst::ParamValue toNormalized(Steinberg::Vst::ParamValue plainValue) const override;

    OBJ_METHODS(NqToggleParameter, Parameter)
};

// The parameter table below the plug-in names its ids without the SDK; they are the SDK's ids.
static_assert(std::is_same_v<ParamID, Steinberg::Vst::ParamID>);

// Creates the host-facing parameter object of one valid id from its table entry and adds it to
// the container, which owns it. Returns the object, or null for an invalid id.
Steinberg::Vst::Parameter* createParameter(Steinberg::Vst::ParameterContainer& container,
                                           ParamID id);

} // namespace PalvoroNQ
