/*
 * Applies the metrics settings in force to one core. It works out the endpoint's listen address
 * and hands it to the core's metrics endpoint, installs the pages the settings name, and registers
 * a gauge of the reception reserve. Each problem is logged as a NO_METRICS error and the remaining
 * steps still run. The one exception is a listen setting that is not a String: that returns before
 * the endpoint, pages or gauge are touched. The page callbacks and the gauge hold only a weak
 * reference to the core, so once the core is gone they answer with empty or default data rather
 * than keeping it alive.
 */
#include "server/MetricsPages.h"

#include <map>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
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
#include "server/Settings.h"

namespace Ulmaro {

namespace {

// Logs NO_METRICS with the reason as its one parameter. When the core has no server unit, nothing
// is logged and the reason is dropped.
void noMetrics(const Core& core, const std::string& why) {
    const SmartPointer<LoggerUnit> unit = core.serverUnit();
    if (unit.isNull()) return;
    ParamStream params;
    params.appendString(why);
    // Each start and reload tells it again while the cause lasts.
    unit->errorEachTime(ServerMessages::NO_METRICS, params);
}

}  // namespace

void MetricsPages::apply(const std::shared_ptr<Core>& core) {
    // Every step below works from this one settings snapshot. With no settings at all, nothing is
    // applied.
    const std::shared_ptr<const Settings> settings = core->settings();
    if (!settings) return;
    const Settings::Metrics& metrics = settings->metrics;
    std::string listen = metrics.listen;
    // Only a defaulted listen is computed here. For example, plainPort 0 with tlsPort 8443 gives
    // the default address for 8443, while plainPort 8080 uses 8080 whatever the TLS port is.
    if (metrics.listenGiven == Settings::Metrics::Listen::Default) {
        // Beside the TLS port on a server without a plain one.
        const uint16_t port = settings->network.plainPort;
        listen = MetricsEndpoint::defaultListen(port != 0 ? port : settings->network.tlsPort);
    } else if (metrics.listenGiven == Settings::Metrics::Listen::NotAString) {
        // A listen that is not a String returns here, so on this call the endpoint keeps its
        // earlier address and pages and no gauge is registered.
        noMetrics(*core, std::string(ConfigKeys::kMetricsListen) + " is not a String value");
        return;
    }
    // An empty result means the endpoint accepted the address. Anything else is the reason it
    // cannot serve; that is logged but does not stop the pages from being set.
    const std::string failure = core->metricsEndpoint().apply(listen);
    if (!failure.empty()) noMetrics(*core, failure);
    // A page-list problem found while the settings were read is reported here, and the names that
    // were read are still applied.
    if (!metrics.pagesError.empty()) noMetrics(*core, metrics.pagesError);
    applyPages(core, metrics.pages);
    // Read at each scrape, so that an alert compares the free bytes with the
    // reserve in force; it holds the core without keeping it.
    const std::weak_ptr<Core> held = core;
    // The value falls back to ReceptionSettings::kDefaultMinFreeSpace when the core is gone or has
    // no reception settings, so every scrape gets a number.
    core->metrics().registry().gaugeFunction(
        "ulmaro_incoming_reserve_bytes", "Bytes a received file must leave free on its volume.", [held] {
            const std::shared_ptr<Core> alive = held.lock();
            const std::shared_ptr<const ReceptionSettings> settings = alive ? alive->receptionSettings() : nullptr;
            return static_cast<double>(settings ? settings->minFreeSpace : ReceptionSettings::kDefaultMinFreeSpace);
        });
}

// Builds a path-to-callback map from the names: "clients" serves /clients and "connections" serves
// /connections. Any other name adds nothing, and a repeated name overwrites the same entry. The
// whole map then goes to the endpoint in one setPages call.
void MetricsPages::applyPages(const std::shared_ptr<Core>& core, const std::vector<std::string>& names) {
    // The pages are the core's, which owns the endpoint: they hold it without keeping it.
    const std::weak_ptr<Core> held = core;
    std::map<std::string, MetricsEndpoint::Page> pages;
    for (const std::string& name : names) {
        if (name == "clients") {
            pages["/clients"] = [held] {
                const std::shared_ptr<Core> alive = held.lock();
                std::map<std::string, std::string> sentNames;
                // With the core gone, the listing is built from empty records and empty names, so
                // the page returns an empty listing instead of failing.
                const std::map<std::string, ClientInfo> records =
                    alive ? alive->clientInfo().records(false, &sentNames) : std::map<std::string, ClientInfo>();
                return ClientListing::json(ClientListing::fromRecords(records, sentNames));
            };
        } else if (name == "connections") {
            pages["/connections"] = [held] {
                const std::shared_ptr<Core> alive = held.lock();
                const std::shared_ptr<Listener> listener = alive ? alive->listener() : nullptr;
                // No core or no listener yields an empty connection listing rather than an error.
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
