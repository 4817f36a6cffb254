/*
 * Sets the calling thread's kernel name, cut to the 15 bytes the kernel keeps.
 */
#include "platform/ThreadName.h"

#include <sys/prctl.h>

namespace Ulmaro::Platform {

void setCurrentThreadName(const std::string& name) {
    const std::string kept = name.substr(0, 15);
    ::prctl(PR_SET_NAME, kept.c_str(), 0, 0, 0);
}

}  // namespace Ulmaro::Platform
