#pragma once

namespace Ulmaro::Platform {

// Puts the calling thread's disk reads and writes in the idle class, so that
// they are served only when nothing else waits for the disk (a background
// writer beside the uploads). 0 or the error; where the scheduler has no
// classes it is taken and changes nothing.
int setThreadIoPriorityIdle();

}  // namespace Ulmaro::Platform
