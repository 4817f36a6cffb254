#include "common/JobInstance.h"

#include "common/StringUtils.h"

namespace Ulmaro {

JobInstance::JobInstance() = default;

JobInstance::~JobInstance() = default;

std::string JobInstance::systemErrorText(int error) { return "Win32 error code is : " + longToString(error); }

}  // namespace Ulmaro
