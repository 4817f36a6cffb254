/*
 * Defaulted lifetime members, plus a helper that turns a system error number into text.
 */
#include "common/JobInstance.h"

#include "platform/ErrorText.h"

namespace Ulmaro {

JobInstance::JobInstance() = default;

JobInstance::~JobInstance() = default;

std::string JobInstance::systemErrorText(int error) { return Platform::errorDescription(error); }

}  // namespace Ulmaro
