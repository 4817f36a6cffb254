/*
 * Runs the external configuration builder as a child process and turns the way it ends into log
 * messages. run starts the program, polls its status until it ends, a timeout passes or a stop is
 * requested, and calls the keep-alive between polls. debug and critical write to the unit only
 * when one was given. messageOf maps the builder's exit code to a message number.
 */
#include "server/ConfigurationBuilder.h"

#include <exception>
#include <utility>

#include "common/Exception.h"
#include "common/FileUtils.h"
#include "common/JobException.h"
#include "common/ProcessInstance.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "logger/ParamStream.h"
#include "logger/ServerMessages.h"
#include "platform/Clock.h"

namespace Ulmaro {

ConfigurationBuilder::ConfigurationBuilder(const SmartPointer<LoggerUnit>& unit, std::function<void()> keepAlive)
    : unit_(unit), keepAlive_(std::move(keepAlive)) {}

void ConfigurationBuilder::debug(int32_t level, const std::string& text) const {
    // Debug text is dropped when its level is above the logger's debug level.
    if (!unit_.isNull() && level <= LoggerUnit::getDebugLevel()) unit_->debug(level, text);
}

void ConfigurationBuilder::critical(int32_t number, const std::string* parameter) const {
    if (unit_.isNull()) return;
    if (parameter == nullptr) {
        unit_->critical(number);
    } else {
        // The one parameter is passed as a string.
        unit_->critical(number, ParamStream().appendString(*parameter));
    }
}

int32_t ConfigurationBuilder::messageOf(int32_t exitCode) {
    switch (exitCode) {
        // Codes 1 to 7 each have their own message. Any other code, including the -1 of a builder
        // that was stopped, gives BUILDER_OTHER_CODE.
        case 1: return ServerMessages::BUILDER_EXIT_1;
        case 2: return ServerMessages::BUILDER_EXIT_2;
        case 3: return ServerMessages::BUILDER_EXIT_3;
        case 4: return ServerMessages::BUILDER_EXIT_4;
        case 5: return ServerMessages::BUILDER_EXIT_5;
        case 6: return ServerMessages::BUILDER_EXIT_6;
        case 7: return ServerMessages::BUILDER_EXIT_7;
        default: return ServerMessages::BUILDER_OTHER_CODE;
    }
}

bool ConfigurationBuilder::run(const std::string& installDirectory, const std::string& confDirectory) {
    debug(3, "Server: Running process \"ulmaro_confbuilder.exe\"...");
    // Used for any exception other than a JobException, and logged with "Build" as its parameter.
    const auto failed = [this] {
        const std::string build = "Build";
        critical(ServerMessages::CONFIGURATION_FAILED, &build);
        debug(1, "Server: Error while building configuration.");
        return false;
    };
    std::string program = installDirectory + "\\bin/ulmaro_confbuilder.exe";
    FileUtils::normalisePath(program);
    // The argument is quoted, so a configuration directory with blanks stays one argument.
    std::string argument = "\"" + confDirectory + "\\ConfBuilder-server.conf\"";
    FileUtils::normalisePath(argument);
    try {
        ProcessInstance builder(program, argument, true, false);
        builder.execute();
        Platform::Clock& clock = Platform::currentClock();
        // Monotonic time, so a change to the wall clock neither shortens nor stretches the
        // timeout.
        const int64_t started = clock.monotonicMilliseconds();
        int64_t keptAlive = started;
        bool abandoned = false;
        // A service stop does not end this wait: the start goes on to its
        // end, so that the core's destruction runs the final transmission.
        while (builder.getStatus() == JobInstance::STATUS_RUNNING) {
            const int64_t now = clock.monotonicMilliseconds();
            // Timed from the start. With kTimeoutMs at 600000, a builder still running after 600 s
            // is abandoned.
            if (isStopRequested() || now - started >= kTimeoutMs) {
                abandoned = true;
                break;
            }
            // Called at most once per kKeepAliveMs, measured from the last call, so a builder that
            // runs 3.5 s gets about three calls.
            if (keepAlive_ && now - keptAlive >= kKeepAliveMs) {
                keepAlive_();
                keptAlive = now;
            }
            sleepMilliseconds(kPollMs);
        }
        // Stays -1 when the builder was abandoned. Since -1 is not 0, an abandoned builder is
        // never taken as a success.
        int32_t exitCode = -1;
        if (abandoned) {
            // SIGTERM to its group, SIGKILL when it does not go.
            builder.stop(false, -1, kStopMs);
            debug(1, "Server: The configuration builder did not end; it was stopped.");
        } else {
            builder.getExitCode(exitCode);
        }
        if (exitCode == 0) {
            debug(2, "Server: Configuration built.");
            return true;
        }
        critical(messageOf(exitCode));
        return false;
    } catch (JobException& e) {
        // The JobException's code text becomes the message's parameter, and its full text goes to
        // the debug log.
        e.addTrace(__FILE__, __LINE__);
        const std::string code = e.getCodeText();
        critical(ServerMessages::CONFIGURATION_FAILED, &code);
        debug(1, "Server: " + e.getFullText());
        return false;
    } catch (const Exception&) {
        return failed();
    } catch (const std::exception&) {
        return failed();
    }
}

}  // namespace Ulmaro
