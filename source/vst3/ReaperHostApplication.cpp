/*
 * Defines the interface id whose value the header declares.
 */
#include "vst3/ReaperHostApplication.h"

DEF_CLASS_IID(IReaperHostApplication)
