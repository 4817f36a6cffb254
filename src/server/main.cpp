// The program ulmaro_server: the service host over server cores.
#include <atomic>
#include <iostream>
#include <memory>

#include "BuildRevision.h"
#include "common/ProductVersion.h"
#include "common/ServerMetrics.h"
#include "logger/LogSettings.h"
#include "platform/ProcessInfo.h"
#include "server/CoreSupervisor.h"
#include "server/Server.h"
#include "server/ServiceHost.h"

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the blocked stop signals.
    if (const int error = Ulmaro::ServiceHost::prepareProcess(); error != 0) {
        std::cerr << "Unable to prepare the process - " << Ulmaro::ServiceHost::lastErrorText(error) << std::endl;
        Ulmaro::Platform::endProcess(Ulmaro::CoreSupervisor::kExitFailed);
    }
    // The log files' headers name the revision the metrics name.
    Ulmaro::LogSettings::process().setRevision(ULMARO_REVISION);
    // One for the program: every core counts into it, and the supervisor too.
    const auto metrics = std::make_shared<Ulmaro::ServerMetrics>(Ulmaro::ProductVersion::text(), ULMARO_REVISION);
    // The host owns the stop request the cores watch; it is made after the factory.
    std::atomic<const std::atomic<bool>*> stopFlag{nullptr};
    // What each core leaves for the next: the metrics, the client records, the listen address.
    const auto handOver = std::make_shared<Ulmaro::CoreHandOver>(metrics);
    Ulmaro::ServiceHost host(
        [&stopFlag, handOver](bool firstCore) {
            Ulmaro::ServerSettings settings;
            settings.firstCore = firstCore;
            settings.stopRequested = stopFlag.load();
            settings.handOver = handOver;
            return std::unique_ptr<Ulmaro::SupervisedCore>(new Ulmaro::Server(std::move(settings)));
        },
        std::cout, std::cerr, metrics);
    stopFlag.store(&host.stopRequestFlag());
    const int exitCode = host.programEntry(argc, argv);
    std::cout.flush();
    std::cerr.flush();
    Ulmaro::Platform::endProcess(exitCode);
}
