// The two class ids of the module. Hosts store them in their projects: never change them.
#pragma once

#include "pluginterfaces/base/funknown.h"

namespace PalvoroNQ
{

inline const Steinberg::FUID ProcessorClassId(0xC5958680, 0x5316476F, 0xB314948A, 0x4513AFC7);
inline const Steinberg::FUID ControllerClassId(0x7C7C1196, 0x7BA44F58, 0xA1FA0200, 0x2ADDAFAC);

} // namespace PalvoroNQ
