#pragma once

#include "common/ProcessInstance.h"
#include "common/SmartPointer.h"
#include "logger/LoggerUnit.h"

namespace Ulmaro {

class JobSpec;

// Re-attaches a non-repeating job to the program an earlier run of it left
// running, from the resource value "JOB_<operation name>" (a text value of
// the resource store, or an environment variable of that name, which wins).
//
// The program the job started writes the value, through a temporary file
// renamed into place; the server only reads it. Its text is
//   pid=<process id>;tid=<thread id>;start=<start time>
// with the parts in any order, the start time being field 22 of
// /proc/<pid>/stat as the kernel prints it, and the thread id the program's
// main thread (its process id). Without the start time a value cannot tell
// its process from a later one of the same id, so it is refused like a
// value without an id (ERROR BAD_PROCESS_VALUE with 221).
//
// Returns the running process, or an empty handle. Never throws; safe to
// call from several threads.
SmartPointer<ProcessInstance> CatchProcess(const JobSpec& job, const SmartPointer<LoggerUnit>& unit);

}  // namespace Ulmaro
