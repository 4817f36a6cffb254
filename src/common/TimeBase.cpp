/*
 * Holds whole seconds; setSeconds clamps negative values to 0.
 */
#include "common/TimeBase.h"

namespace Ulmaro {

TimeBase::~TimeBase() { seconds_ = 0; }

void TimeBase::setSeconds(int32_t seconds) { seconds_ = seconds < 0 ? 0 : seconds; }

}  // namespace Ulmaro
