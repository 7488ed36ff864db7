/*
 * Defines the two interface ids when the SDK lacks them.
 */
#include "vst3/DataExchange.h"

#if !PALVORO_SDK_HAS_DATA_EXCHANGE
namespace Steinberg
{
namespace Vst
{
DEF_CLASS_IID(IDataExchangeHandler)
DEF_CLASS_IID(IDataExchangeReceiver)
} // namespace Vst
} // namespace Steinberg
#endif
