#include "platform/IoPriority.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace Ulmaro::Platform {

namespace {

// The kernel's ABI (linux/ioprio.h): who, class and how a value is built.
constexpr int kWhoProcess = 1;
constexpr int kClassIdle = 3;
constexpr int kClassShift = 13;

}  // namespace

int setThreadIoPriorityIdle() {
    // Of a thread id the kernel sets that thread alone; 0 is the caller.
    if (::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift) != 0) return errno;
    return 0;
}

}  // namespace Ulmaro::Platform
