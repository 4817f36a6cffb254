/*
 * Starts programs with posix_spawnp, and wraps each started child or attached process in a shared
 * ChildRecord. Started children are registered in ChildRegistry, which waits for them and keeps
 * their exit codes. Attached processes that are not registered children are watched and signalled
 * through a process descriptor. Program paths are mapped from Windows-style names before spawning.
 */
#include "platform/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <unistd.h>

#include "platform/ChildRegistry.h"
#include "platform/ProcessInfo.h"

extern char** environ;

namespace Ulmaro::Platform {

namespace {

// The length test is strict, so a text equal to the suffix does not match: "a.BAT" matches ".bat",
// but ".bat" alone does not.
bool hasSuffixIgnoringCase(const std::string& text, const char* suffix, size_t suffixLength) {
    return text.size() > suffixLength &&
           ::strcasecmp(text.c_str() + text.size() - suffixLength, suffix) == 0;
}

// Returns the posix_spawn error number, not errno. Both attribute objects are destroyed on every
// path after they were initialised.
int spawnProgram(const std::vector<std::string>& arguments, bool inheritHandles, int outputDescriptor,
                 pid_t& processId) {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    if (int error = ::posix_spawnattr_init(&attributes); error != 0) return error;
    if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
        ::posix_spawnattr_destroy(&attributes);
        return error;
    }
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    // Its own group, so that a stop reaches what it starts; nothing blocked
    // or ignored from this process (SIGPIPE is ignored here).
    int error = ::posix_spawnattr_setflags(&attributes,
                                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A process group of 0 makes the child's group id equal to its own pid; signalGroup relies on
    // that.
    if (error == 0) error = ::posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes, &noSignals);
    if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &allSignals);
    if (error == 0 && outputDescriptor >= 0) error = ::posix_spawn_file_actions_adddup2(&actions, outputDescriptor, 1);
    // File actions run in order, so the output descriptor is already duplicated onto 1 before
    // descriptors from 3 upwards are closed.
    if (error == 0 && !inheritHandles) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (error == 0) {
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        // The exec interface takes char*; the strings in arguments outlive the call.
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // posix_spawnp searches PATH when argv[0] has no slash; the child gets this process's
        // environment.
        error = ::posix_spawnp(&processId, argv[0], &actions, &attributes, argv.data(), environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return error;
}

}  // namespace

// For example "tools\run.bat" becomes "tools/run.bat" and returns "tools/run.sh" if that exists;
// "prog.EXE" returns "prog".
std::string programFile(const std::string& program) {
    std::string file = program;
    for (char& c : file) {
        if (c == '\\') c = '/';
    }
    if (hasSuffixIgnoringCase(file, ".bat", 4)) {
        const std::string script = file.substr(0, file.size() - 4) + ".sh";
        return ::access(script.c_str(), F_OK) == 0 ? script : file;
    }
    if (hasSuffixIgnoringCase(file, ".exe", 4)) file.resize(file.size() - 4);
    return file;
}

std::vector<std::string> mapProgramArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> mapped(arguments);
    if (mapped.empty()) return mapped;
    // The batch suffix is tested before mapping, because mapping may turn the name into ".sh".
    // Example: {"x.bat","a"} becomes {"/bin/sh","x.sh","a"} when x.sh exists.
    const bool batch = hasSuffixIgnoringCase(mapped[0], ".bat", 4);
    mapped[0] = programFile(mapped[0]);
    if (batch) mapped.insert(mapped.begin(), "/bin/sh");
    return mapped;
}

ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(const ChildProcess&) = default;
ChildProcess& ChildProcess::operator=(const ChildProcess&) = default;

int ChildProcess::spawn(const std::vector<std::string>& arguments, bool inheritHandles, ChildProcess& started,
                        int outputDescriptor) {
    // Rejected before anything is spawned; started is left unchanged on every error.
    if (arguments.empty() || arguments[0].empty()) return EINVAL;
    pid_t processId = 0;
    const int error = spawnProgram(mapProgramArguments(arguments), inheritHandles, outputDescriptor, processId);
    if (error != 0) return error;
    // The child is registered only after a successful spawn.
    started.record_ = ChildRegistry::instance().add(processId);
    return 0;
}

// An unreaped child found in the registry shares its record, keeping its exit code readable; any
// other process gets a new record with its own process descriptor.
int ChildProcess::attach(int32_t processId, uint64_t startTime, ChildProcess& attached) {
    if (processId <= 0) return ESRCH;
    uint64_t actualStart = 0;
    std::shared_ptr<ChildRecord> record = ChildRegistry::instance().find(processId);
    if (record == nullptr) {
        const int fd = openProcessDescriptor(processId);
        if (fd < 0) return errno;
        // Read after opening: if the id still names the recorded process
        // now, the descriptor names it too.
        if (startTime != 0 && (!readProcessStartTime(processId, actualStart) || actualStart != startTime)) {
            ::close(fd);
            return ESRCH;
        }
        // Marked as not our child; the record closes the descriptor when its last holder goes.
        record = std::make_shared<ChildRecord>(processId, fd, false);
    } else if (startTime != 0 && (!readProcessStartTime(processId, actualStart) || actualStart != startTime)) {
        // A registered child whose start time differs is refused too.
        return ESRCH;
    }
    attached.record_ = std::move(record);
    return 0;
}

bool ChildProcess::isOwnChild() const { return record_ != nullptr && record_->isOwnChild; }

int32_t ChildProcess::processId() const { return record_ != nullptr ? record_->processId : 0; }

// readExitCode gives ECHILD for an ended process whose code is unknown; running is already false
// then, so that case is not an error here.
int ChildProcess::readRunning(bool& running) const {
    int32_t unused = 0;
    const int error = readExitCode(running, unused);
    return error == ECHILD ? 0 : error;
}

int ChildProcess::readExitCode(bool& running, int32_t& exitCode) const {
    if (record_ == nullptr) return EBADF;
    if (record_->isOwnChild) {
        ChildRegistry::Outcome outcome;
        if (int error = ChildRegistry::instance().refresh(*record_, outcome); error != 0) return error;
        running = !outcome.reaped;
        if (running) return 0;
        if (!outcome.exitCodeKnown) return ECHILD;
        exitCode = outcome.exitCode;
        return 0;
    }
    // An attached process is polled with a zero time-out; a readable or hung-up descriptor means
    // it has ended. Poll is retried on EINTR.
    pollfd descriptor{record_->processFd, POLLIN, 0};
    int result;
    do {
        result = ::poll(&descriptor, 1, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return errno;
    running = (descriptor.revents & (POLLIN | POLLHUP)) == 0;
    // An ended attached process always gives ECHILD, since its code cannot be read.
    return running ? 0 : ECHILD;
}

int ChildProcess::sendSignal(int signal) const {
    if (record_ == nullptr) return EBADF;
    // An own child goes through the registry, which refuses one already reaped; an attached
    // process is signalled through its descriptor.
    if (record_->isOwnChild) return ChildRegistry::instance().signalGroup(*record_, signal);
    return signalProcessDescriptor(record_->processFd, signal);
}

// Drops only this handle's share; the process keeps running.
void ChildProcess::reset() { record_.reset(); }

}  // namespace Ulmaro::Platform
