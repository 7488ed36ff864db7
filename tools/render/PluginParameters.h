// The plug-in's parameters as a host sees them through IEditController: titles, ids and the
// texts the plug-in itself converts, so the tool needs no table of its own.
#pragma once

#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <string>
#include <vector>

namespace nqrender
{

struct PluginParameter
{
    Steinberg::Vst::ParameterInfo info;
    std::string title; // UTF-8
    std::string units;
};

class PluginParameters
{
  public:
    explicit PluginParameters(Steinberg::Vst::IEditController& controller);

    const std::vector<PluginParameter>& all() const { return list; }

    // By exact title, then by title ignoring case, then by decimal id; null when none fits.
    const PluginParameter* find(const std::string& name) const;

    // The normalised value of host-typed text, by the plug-in's getParamValueByString, clamped
    // to the range. Where that fails the texts the plug-in shows itself are taken too, in any
    // case: each step of a stepped parameter ("On", "Replace") and the ends of a continuous
    // one ("Off"). False when the text does not parse.
    bool parseValue(const PluginParameter& parameter, const std::string& text,
                    double& normalized) const;

    // What the plug-in shows for a normalised value.
    std::string valueText(const PluginParameter& parameter, double normalized) const;

    // One tab-separated line a parameter: id, title, unit, default text, flags.
    std::string listing() const;

  private:
    Steinberg::Vst::IEditController& controller;
    std::vector<PluginParameter> list;
};

} // namespace nqrender
