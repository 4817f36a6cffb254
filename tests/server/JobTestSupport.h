#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "cron/CronJob.h"
#include "cron/JobDefinitionParser.h"
#include "cron/JobDefinitions.h"
#include "logger/ConfReader.h"
#include "logger/LogCommons.h"
#include "server/Core.h"
#include "server/ProcessController.h"
#include "server/ServerFunctions.h"
#include "CoreTestSupport.h"
#include "support/ConfText.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace UlmaroTest {

constexpr int32_t kJobModule = Ulmaro::LogCommons::MODULE_PROTOCOL;

// The fake clock of a test whose code polls a real child: each sleep moves
// the clock on by the time slept and yields a real millisecond, so the child
// gets to run. Sleeps of 500 ms (the process controller's polls) may move it
// on by a stride as well, a given number of times, so that its ten-minute
// checks come soon. Time may also stand still: sleeps then only yield, so
// that nothing falls due while a child starts in real time.
class YieldingClock : public FakeClock {
public:
    YieldingClock() : FakeClock(NotYetInstalled{}) {}
    void sleepMilliseconds(uint32_t milliseconds) override {
        if (!still_.load()) {
            FakeClock::sleepMilliseconds(milliseconds);
            if (milliseconds == 500 && strides_.load() != 0) {
                if (strides_.load() > 0 && --strides_ == 0 && stillAfterStrides_.load()) still_.store(true);
                advance(stride_.load());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // count -1: for every such sleep. stillAfter: time stands still once the
    // strides are used up. Time moves again.
    void setStride(int64_t milliseconds, int64_t count = -1, bool stillAfter = false) {
        stride_.store(milliseconds);
        strides_.store(count);
        stillAfterStrides_.store(stillAfter);
        still_.store(false);
    }
    void setStill(bool still) { still_.store(still); }

private:
    std::atomic<int64_t> stride_{0};
    std::atomic<int64_t> strides_{0};
    std::atomic<bool> stillAfterStrides_{false};
    std::atomic<bool> still_{false};
};

// The job side of one test: a core whose protocol log (module 3) is
// captured, a configuration reader over "Ulmaro.directories" (bin, conf and
// temp in a temporary directory) and further entries, the core's cron, job
// definitions parsed from text into the process's store, and stand-in
// programs in the bin directory. Everything is released, cleared and
// removed at the end.
class JobSetUp {
public:
    explicit JobSetUp(const std::string& extraEntries = "", bool withBin = true)
        : reader_(new Ulmaro::ConfReader(log_.centre())) {
        configure(directoryEntries(withBin) + extraEntries);
        Ulmaro::Core::Parts parts = testCoreParts(log_, reader_);
        parts.makeCron = testCron(log_, reader_);
        core_ = makeTestCore(std::move(parts));
        cron_ = core_->cron();
        Ulmaro::ServerFunctions::initialize(*core_);
        dir_.write("bin/.keep", "");
        dir_.write("temp/.keep", "");
    }
    ~JobSetUp() {
        Ulmaro::JobDefinitions::instance().clearForTests();
        core_->stopCron(false);
    }
    JobSetUp(const JobSetUp&) = delete;
    JobSetUp& operator=(const JobSetUp&) = delete;

    // Replaces the configuration by the text.
    void configure(const std::string& text) { reader_->buildTree(dir_.write("server.conf", text)); }
    // "Ulmaro.directories" with conf, temp and (withBin) bin in the temporary directory.
    std::string directoryEntries(bool withBin = true) const {
        std::string directories = confEntry("conf", "DirName", dir_.path() + "/conf dir") +
                                  confEntry("temp", "DirName", dir_.path() + "/temp");
        if (withBin) directories += confEntry("bin", "DirName", dir_.path() + "/bin");
        return confGroup("Ulmaro", confGroup("directories", directories));
    }

    // Parses definitions into the store; fails the test on a parse error.
    void define(const std::string& text) {
        Ulmaro::JobDefinitionParser parser(log_.makeUnit(5));
        Ulmaro::JobDefinitionParser::Result result = parser.parse(text, "jobs.def");
        EXPECT_TRUE(result.complete) << "line " << result.stopLine;
        for (Ulmaro::CronJob& definition : result.definitions) {
            Ulmaro::JobDefinitions::instance().add(std::move(definition));
        }
    }
    static const Ulmaro::CronJob& definition(const std::string& name) {
        const Ulmaro::CronJob* found = Ulmaro::JobDefinitions::instance().find(name);
        EXPECT_NE(found, nullptr) << name;
        return *found;
    }
    // A run of the definition on the calling thread.
    int32_t run(const std::string& name) const {
        return Ulmaro::ServerFunctions::executeJob(core_, definition(name).getJobData());
    }
    // The core the jobs run for.
    const std::shared_ptr<Ulmaro::Core>& core() const { return core_; }
    Ulmaro::Core& coreRef() const { return *core_; }
    const Ulmaro::SmartPointer<Ulmaro::Cron>& cron() const { return cron_; }

    // A stand-in of the bin directory: a shell script, executable.
    std::string standIn(const std::string& name, const std::string& body) const {
        const std::string path = dir_.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // A script body that records its arguments, one per line, in <name>.args,
    // counts its starts in <name>.starts, waits (when asked) until <name>.go
    // exists and exits with the code.
    std::string recordingBody(const std::string& name, int32_t exitCode, bool waits = false) const {
        const std::string base = dir_.path() + "/" + name;
        std::string body = "for a in \"$@\"; do echo \"$a\"; done > '" + base + ".args'\n";
        body += "echo $$ >> '" + base + ".starts'\n";
        if (waits) body += "while [ ! -e '" + base + ".go' ]; do sleep 0.01; done\n";
        return body + "exit " + std::to_string(exitCode);
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string write(const std::string& name, const std::string& content) const { return dir_.write(name, content); }
    // The lines of a file the stand-ins wrote; empty when it is not there.
    std::vector<std::string> lines(const std::string& name) const {
        std::vector<std::string> out;
        std::string text;
        struct stat info{};
        if (::stat(file(name).c_str(), &info) != 0) return out;
        text = TempDir::read(file(name));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    bool exists(const std::string& name) const {
        struct stat info{};
        return ::stat(file(name).c_str(), &info) == 0;
    }
    const std::string& path() const { return dir_.path(); }

    LogCapture& log() { return log_; }
    bool hasError(int32_t number) const { return log_.hasCoded(Ulmaro::LogCommons::ERROR, kJobModule, number); }
    int32_t countErrors(int32_t number) const {
        return log_.countCoded(Ulmaro::LogCommons::ERROR, kJobModule, number);
    }
    std::vector<std::string> errorParameters(int32_t number) const {
        return log_.parametersOf(Ulmaro::LogCommons::ERROR, kJobModule, number);
    }

private:
    LogCapture log_;
    TempDir dir_;
    Ulmaro::SmartPointer<Ulmaro::ConfReader> reader_;
    std::shared_ptr<Ulmaro::Core> core_;
    Ulmaro::SmartPointer<Ulmaro::Cron> cron_;
};

}  // namespace UlmaroTest
