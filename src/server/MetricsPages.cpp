#include "server/MetricsPages.h"

#include <map>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "logger/ServerMessages.h"
#include "network/Listener.h"
#include "server/ClientListing.h"
#include "server/ConnectionListing.h"
#include "server/Core.h"
#include "server/MetricsEndpoint.h"
#include "server/ReceptionSettings.h"
#include "server/Startup.h"

namespace Ulmaro {

namespace {

void noMetrics(const Core& core, const std::string& why) {
    const SmartPointer<LoggerUnit> unit = core.serverUnit();
    if (unit.isNull()) return;
    ParamStream params;
    params.appendString(why);
    unit->error(ServerMessages::NO_METRICS, params);
}

}  // namespace

void MetricsPages::apply(const std::shared_ptr<Core>& core) {
    SmartPointer<ConfReader> reader = core->configuration();
    if (reader.isNull()) return;
    std::string listen;
    const int32_t found = reader->getString(ConfigKeys::kMetricsListen, listen, true);
    if (found == ConfReader::CONF_NOT_FOUND) {
        uint16_t port = 0;
        reader->getNetworkPort(ConfigKeys::kProtocolNetworkServerPort, port);
        // Beside the TLS port on a server without a plain one.
        listen = MetricsEndpoint::defaultListen(port != 0 ? port : Startup::configuredTlsPort(*core));
    } else if (found != ConfReader::CONF_OK) {
        noMetrics(*core, std::string(ConfigKeys::kMetricsListen) + " is not a String value");
        return;
    }
    const std::string failure = core->metricsEndpoint().apply(listen);
    if (!failure.empty()) noMetrics(*core, failure);
    applyPages(core, *reader);
    // Read at each scrape, so that an alert compares the free bytes with the
    // reserve in force; it holds the core without keeping it.
    const std::weak_ptr<Core> held = core;
    core->metrics().registry().gaugeFunction(
        "ulmaro_incoming_reserve_bytes", "Bytes a received file must leave free on its volume.", [held] {
            const std::shared_ptr<Core> alive = held.lock();
            const std::shared_ptr<const ReceptionSettings> settings = alive ? alive->receptionSettings() : nullptr;
            return static_cast<double>(settings ? settings->minFreeSpace : ReceptionSettings::kDefaultMinFreeSpace);
        });
}

void MetricsPages::applyPages(const std::shared_ptr<Core>& core, const ConfReader& reader) {
    std::string text;
    std::vector<std::string> names;
    std::string reason;
    if (reader.getString(ConfigKeys::kMetricsPages, text, true) == ConfReader::CONF_OK &&
        !MetricsEndpoint::parsePages(text, names, reason)) {
        noMetrics(*core, std::string(ConfigKeys::kMetricsPages) + ": " + reason);
        names.clear();
    }
    // The pages are the core's, which owns the endpoint: they hold it without keeping it.
    const std::weak_ptr<Core> held = core;
    std::map<std::string, MetricsEndpoint::Page> pages;
    for (const std::string& name : names) {
        if (name == "clients") {
            pages["/clients"] = [held] {
                const std::shared_ptr<Core> alive = held.lock();
                return ClientListing::json(
                    ClientListing::fromRecords(alive ? alive->clientInfo().records() : std::map<std::string, ClientInfo>()));
            };
        } else if (name == "connections") {
            pages["/connections"] = [held] {
                const std::shared_ptr<Core> alive = held.lock();
                const std::shared_ptr<Listener> listener = alive ? alive->listener() : nullptr;
                if (!listener) return ConnectionListing::json({});
                return ConnectionListing::json(listener->connections().openConnections(),
                                               [&alive](const std::string& address) {
                                                   return alive->clientInfo().hostAt(address);
                                               });
            };
        }
    }
    core->metricsEndpoint().setPages(std::move(pages));
}

}  // namespace Ulmaro
