#include "common/JobInstance.h"

namespace Ulmaro {

JobInstance::JobInstance() = default;

JobInstance::~JobInstance() = default;

}  // namespace Ulmaro
