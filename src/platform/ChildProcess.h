#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ulmaro::Platform {

struct ChildRecord;

// A handle on one process: a child this program started, or a process it
// attached to by id. Copies share the process. Letting go of a running
// child does not stop it; the reaper collects it when it ends.
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(const ChildProcess&);
    ChildProcess& operator=(const ChildProcess&);

    // Starts a program from its argument vector, never through a shell, in a
    // process group of its own, with default signal handling. "\" in the
    // program's path reads as "/"; "x.exe" runs "x"; "x.bat" runs "x.sh"
    // where that exists, else "x.bat" itself, through /bin/sh. Without
    // inheritHandles the child gets only descriptors 0 to 2. An output
    // descriptor other than -1 becomes the child's standard output. Returns 0
    // or the error number (a program that cannot be run gives its exec error).
    static int spawn(const std::vector<std::string>& arguments, bool inheritHandles, ChildProcess& started,
                     int outputDescriptor = -1);
    // Attaches to a running process. A child of ours that is not reaped yet
    // is shared with its starter, so its exit code stays readable. With a
    // start time other than 0 the process must have started then (a reused
    // id gives ESRCH). Returns 0 or the error number.
    static int attach(int32_t processId, uint64_t startTime, ChildProcess& attached);

    bool isValid() const { return record_ != nullptr; }
    bool isOwnChild() const;
    int32_t processId() const;

    // Whether it still runs. 0, or the error number when that cannot be read.
    int readRunning(bool& running) const;
    // Sets running, and the exit code once ended: the code it exited with,
    // or 128 + the signal that ended it. 0, ECHILD when the process is not
    // ours (its code cannot be known), or another error number.
    int readExitCode(bool& running, int32_t& exitCode) const;
    // An own child: the signal goes to its whole process group; an attached
    // process gets it alone. ESRCH once it is gone.
    int sendSignal(int signal) const;

    void reset();

private:
    std::shared_ptr<ChildRecord> record_;
};

// The argument vector actually run for a program's arguments: see spawn.
std::vector<std::string> mapProgramArguments(const std::vector<std::string>& arguments);
// The file that runs for a program's path ("x.exe": "x"; "x.bat": "x.sh"
// where that exists, else "x.bat"), written with "/". What must exist for
// the program to start.
std::string programFile(const std::string& program);

}  // namespace Ulmaro::Platform
