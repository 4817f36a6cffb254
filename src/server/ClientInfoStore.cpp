/*
 * Connects the client-info table, its file loader and its file writer to the server. A hello
 * passes a size check, ClientInfoHello parsing and the table's admission, and each kind of refusal
 * is reported through its own throttle. attach stores the log, limits and sync callback under
 * attachMutex_, and each operation copies them at its start, so a concurrent attach or useLimits
 * applies from the next call. startWriter runs runWriter on a thread: each cycle expires old
 * records, snapshots the table and hands the copy to the file writer, and one more cycle runs
 * after a stop. Record counts and bytes are pushed to the metrics after each change.
 */
#include "server/ClientInfoStore.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "common/Exception.h"
#include "common/JobException.h"
#include "common/ServerMetrics.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "logger/ConfigKeys.h"
#include "logger/LoggerUnit.h"
#include "logger/ProtocolMessages.h"
#include "platform/Clock.h"
#include "platform/IoPriority.h"
#include "platform/ThreadName.h"
#include "platform/MutexLock.h"
#include "server/ClientInfoHello.h"

namespace Ulmaro {

namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// The level check skips only the debug call; callers still build their text first.
void debugLine(const ProtocolLog& log, int32_t level, const std::string& text) {
    if (log.wants(level)) log.debug(level, text);
}

// Saturates rather than wrapping: for example, 3,000,000,000 becomes 2,147,483,647 instead of a
// negative int.
int32_t clamped(uint64_t value) { return static_cast<int32_t>(std::min<uint64_t>(value, INT32_MAX)); }

// A refused new host counted, and reported at most once a minute: the coded
// WARNING with its first parameters, then the counts.
void reportRefusal(const ProtocolLog& log, ReportThrottle& throttle, int32_t number, ParamStream params) {
    // count returns false while the throttle suppresses a report. When it allows one, it fills
    // since and total, which follow the caller's own parameters.
    uint64_t since = 0;
    uint64_t total = 0;
    if (!throttle.count(since, total)) return;
    params.appendInt(clamped(since)).appendInt(clamped(total));
    log.warning(number, params);
}

}  // namespace

bool ClientInfoStore::recordFromMember(const ProtocolLog& log, const std::string& name, const Json::Value& member,
                                       ClientInfo& record, Json::Value& client) {
    return ClientInfoFileLoader::recordFromMember(log, name, member, record, client);
}

// A null metrics pointer gets a private ServerMetrics, so publishSize never has to test for null.
ClientInfoStore::ClientInfoStore(std::shared_ptr<ServerMetrics> metrics, Platform::PlatformServices services)
    : metrics_(metrics ? std::move(metrics) : std::make_shared<ServerMetrics>()), services_(services) {}

ClientInfoStore::~ClientInfoStore() = default;

void ClientInfoStore::publishSize(const ClientInfoTable::Size& size) const {
    metrics_->clientInfoRecords().set(static_cast<int64_t>(size.records));
    // Saturated at INT64_MAX before the signed gauge receives it.
    metrics_->clientInfoBytes().set(static_cast<int64_t>(std::min<uint64_t>(size.bytes, INT64_MAX)));
}

void ClientInfoStore::attach(ProtocolLog log, const Limits& limits,
                             std::function<void(const std::string&)> cannotSync) {
    // Each getter below copies its value under this lock and releases it, so no caller holds
    // attachMutex_ while logging, parsing or writing.
    Platform::MutexLock hold(attachMutex_);
    cannotSync_ = std::move(cannotSync);
    log_ = std::move(log);
    limits_ = limits;
}

std::function<void(const std::string&)> ClientInfoStore::cannotSyncTeller() const {
    Platform::MutexLock hold(attachMutex_);
    return cannotSync_;
}

ProtocolLog ClientInfoStore::currentLog() const {
    Platform::MutexLock hold(attachMutex_);
    return log_;
}

ClientInfoStore::Limits ClientInfoStore::configuredLimits() const {
    Platform::MutexLock hold(attachMutex_);
    return limits_;
}

void ClientInfoStore::useLimits(const Limits& limits) {
    Platform::MutexLock hold(attachMutex_);
    limits_ = limits;
}

// Carries only the three limits the table enforces; the record size, expiry and interval are
// applied in the store.
ClientInfoTable::Bounds ClientInfoStore::bounds(const Limits& limits) const {
    ClientInfoTable::Bounds bounds;
    bounds.maxClients = limits.maxClients;
    bounds.maxBytes = limits.maxBytes;
    bounds.newHostsPerAddress = limits.newHostsPerAddress;
    return bounds;
}

bool ClientInfoStore::addClientInfo(const std::string& peerHost, const std::string& peerAddress,
                                    const std::string& text, const std::string& source, std::string* helloHost) {
    // log and limits are copied once, so this hello is judged and reported against one setting
    // even if attach runs meanwhile.
    const ProtocolLog log = currentLog();
    if (text.empty()) return false;
    const Limits limits = configuredLimits();
    // Refused before it is parsed: a bound on what a record may cost.
    if (text.size() > limits.maxRecordSize) {
        ClientInfoRecord::refuse(log, peerHost, peerAddress,
                                 "The client info has " + std::to_string(text.size()) + " bytes, more than the " +
                                     std::to_string(limits.maxRecordSize) + " of " +
                                     quoted(ConfigKeys::kUlmaroClientinfoMaxRecordSize));
        return false;
    }
    // The hello is stamped with the wall-clock second, while admit receives the monotonic clock's
    // milliseconds.
    ClientInfoHello hello(peerHost, peerAddress, services_.clock().realtimeSeconds(), source);
    if (!hello.read(log, table_, text, helloHost)) return false;
    const std::string& key = hello.key();
    const std::string& from = hello.from();
    ClientInfoTable::Size size;
    // The record is moved into the table. key and from are references into hello, which lives
    // until the function returns.
    const ClientInfoTable::Refusal refusal =
        table_.admit(log, key, hello.formerKey(), std::move(hello.record()), bounds(limits),
                     services_.clock().monotonicMilliseconds(), size);
    switch (refusal) {
        case ClientInfoTable::Refusal::None:
            break;
        // Each cause has its own throttle, so a flood of one kind cannot silence warnings of the
        // others.
        case ClientInfoTable::Refusal::Clients:
            reportRefusal(log, refusedHosts_, ProtocolMessages::CLIENTS_AT_LIMIT,
                          ParamStream().appendInt(clamped(size.records)));
            debugLine(log, 2, "ServerFunctions::addClientInfo: No room for the new host " + key);
            return false;
        case ClientInfoTable::Refusal::Bytes:
            reportRefusal(log, refusedBytes_, ProtocolMessages::CLIENT_BYTES_AT_LIMIT,
                          ParamStream().appendString(std::to_string(size.bytes)).appendString(
                              std::to_string(limits.maxBytes)));
            debugLine(log, 2, "ServerFunctions::addClientInfo: No room for the bytes of host " + key);
            return false;
        case ClientInfoTable::Refusal::FromAddress:
            reportRefusal(log, refusedFromAddress_, ProtocolMessages::NEW_HOSTS_AT_LIMIT,
                          ParamStream().appendString(from).appendInt(clamped(limits.newHostsPerAddress)));
            debugLine(log, 2, "ServerFunctions::addClientInfo: Too many new hosts from " + from + "; not recorded: " + key);
            return false;
    }
    // Sizes are published only on acceptance; a refusal leaves the gauges as they were.
    publishSize(size);
    debugLine(log, 4, "ServerFunctions::addClientInfo: Added client info for host " + key);
    return true;
}

int32_t ClientInfoStore::clientInfoToJson(const ClientInfo& record, Json::Value& root) const {
    return ClientInfoRecord::entryOf(currentLog(), record, root);
}

int32_t ClientInfoStore::createJsonFile(const std::string& confDirectory, const Json::Value& root) {
    const ProtocolLog log = currentLog();
    if (confDirectory.empty()) return -1;
    try {
        // An empty table is an empty object: "null" is no table.
        static const Json::Value kEmpty(Json::objectValue);
        // Rendering the static empty object writes "{}" where a null root would write "null".
        const Json::Value& document = root.isNull() ? kEmpty : root;
        // The whole text is rendered before the writer is called, and the writer receives a copy
        // of the current sync callback.
        return writer_.writeText(log, confDirectory, Json::StyledWriter().write(document), cannotSyncTeller());
    } catch (const std::exception& e) {
        debugLine(log, 1, std::string("ServerFunctions::createJsonFile: ") + e.what());
        return -1;
    }
}

bool ClientInfoStore::parseClientInfoJson(const std::string& path) {
    const ProtocolLog log = currentLog();
    try {
        std::vector<std::pair<std::string, ClientInfoTable::Record>> loaded;
        // A failed load returns false before noteLoaded, so the writer is told only of files that
        // were read.
        if (!ClientInfoFileLoader::load(services_, log, path, loaded)) return false;
        writer_.noteLoaded(path);
        const Limits limits = configuredLimits();
        ClientInfoTable::Size size;
        // left counts members the bounds had no room for; they are only reported, never retried.
        const size_t left = table_.addLoaded(log, loaded, bounds(limits), size);
        publishSize(size);
        if (left > 0) {
            debugLine(log, 1,
                      "ServerFunctions::parseClientInfoJson: " + std::to_string(left) +
                          " record(s) of the file left out: " + quoted(ConfigKeys::kUlmaroClientinfoMaxClients) +
                          " allows " + std::to_string(limits.maxClients) + " hosts, " +
                          quoted(ConfigKeys::kUlmaroClientinfoMaxBytes) + " " + std::to_string(limits.maxBytes) +
                          " bytes");
        }
    } catch (const std::exception& e) {
        debugLine(log, 1, std::string("ServerFunctions::parseClientInfoJson: ") + e.what());
    }
    // Returns true whenever the loader succeeded, even if adding to the table threw afterwards.
    return true;
}

void ClientInfoStore::parseClientInfo(DistInfo& d) {
    const ProtocolLog log = currentLog();
    debugLine(log, 5, "ServerFunctions::parseClientInfo: Parsing client info");
    // Cleared first, so a disabled filter or a miss never keeps a flag from an earlier request.
    d.clientInfoFound = false;
    if (!d.filteringEnabled) return;
    bool empty = false;
    bool byHost = false;
    // byHost decides only which debug line is written. empty triggers the warning below, even when
    // a record was found.
    if (auto found = table_.find(log, d.clientHost, d.clientAddress, byHost, empty)) {
        d.clientInfo = std::move(*found);
        d.clientInfoFound = true;
    }
    if (empty) {
        log.warning(ProtocolMessages::TEXT, ProtocolLog::text("The client info is empty. Won't be able to filter using "
                                                              "os/arch/version values."));
    } else if (d.clientInfoFound) {
        debugLine(log, 5, byHost ? "Found client info for host : " + d.clientHost
                            : "Found client info for ip : " + d.clientAddress);
    } else {
        debugLine(log, 3, "Client info for host \"" + d.clientHost + "\" and ip \"" + d.clientAddress +
                         "\" not found in ulmaro_client_info.json");
    }
}

SmartPointer<ThreadInstance> ClientInfoStore::startWriter(const std::shared_ptr<ClientInfoStore>& store,
                                                          std::function<std::string()> confDirectory) {
    const ProtocolLog log = store->currentLog();
    SmartPointer<ThreadInstance> thread;
    try {
        // The lambda holds its own copy of the shared_ptr, so the store lives as long as the
        // thread's function does. isStopRequested serves as runWriter's stop predicate.
        thread = SmartPointer<ThreadInstance>(new ThreadInstance(std::function<int32_t()>(
            [store, confDirectory = std::move(confDirectory)] { return store->runWriter(confDirectory, isStopRequested); })));
    } catch (const std::bad_alloc&) {
        log.error(ProtocolMessages::NO_MEMORY);
        return thread;
    }
    try {
        // A JobException from execute is logged and swallowed, so the caller gets back a handle
        // whose thread never ran; other exceptions propagate.
        thread->execute();
        debugLine(log, 3, "ServerProtocolHandler::startClientInfoThread: Started the client info thread: " +
                         std::to_string(thread->getThreadId()));
    } catch (JobException& e) {
        e.addTrace(__FILE__, __LINE__);
        log.error(ProtocolMessages::THREAD_NOT_STARTED, ProtocolLog::text(e.getCodeText()));
        debugLine(log, 1, e.getFullText());
    }
    return thread;
}

std::map<std::string, ClientInfo> ClientInfoStore::records(bool withClientTexts,
                                                           std::map<std::string, std::string>* sentNames) {
    std::map<std::string, ClientInfo> copy;
    // Only shared pointers are copied, so facts() and memberEntry() parse members outside the
    // table's lock, one parse per record that needs it.
    for (const auto& [key, record] : table_.snapshot(currentLog(), "ClientInfoStore::records")) {
        ClientInfo& facts = copy.emplace(key, record->facts()).first->second;
        if (sentNames != nullptr && !record->name.empty()) (*sentNames)[key] = record->name;
        if (withClientTexts && record->usable) {
            // A usable record holds no client text of its own, so it is rebuilt from the member.
            // An unusable record's copy already carries its kept text through facts().
            facts.clientText = ClientInfoRecord::compactText(record->memberEntry()["client"]);
        }
    }
    return copy;
}

std::optional<std::string> ClientInfoStore::hostAt(const std::string& address) {
    return table_.hostAt(currentLog(), address);
}

uint64_t ClientInfoStore::heldBytes() { return table_.heldBytes(currentLog()); }

int32_t ClientInfoStore::writeFile(const std::string& confDirectory) {
    const ProtocolLog log = currentLog();
    debugLine(log, 3, "ServerProtocolHandler::handleClientInfoUpdate: Updating client info");
    const int32_t expireDays = configuredLimits().expireDays;
    if (expireDays > 0) {
        ClientInfoTable::Size size;
        const size_t dropped = table_.dropGreetedBefore(
            log, services_.clock().realtimeSeconds() - int64_t{expireDays} * kSecondsPerDay, size);
        if (dropped > 0) {
            publishSize(size);
            debugLine(log, 3,
                      "ServerProtocolHandler::handleClientInfoUpdate: Dropped " + std::to_string(dropped) +
                          " record(s) not refreshed within " + quoted(ConfigKeys::kUlmaroClientinfoExpireDays));
        }
    }
    // Written outside the table's lock, so that a hello waits for a copy of pointers only.
    uint64_t generation = 0;
    const ClientInfoTable::Snapshot copy =
        table_.snapshot(log, "ServerProtocolHandler::handleClientInfoUpdate", &generation);
    // generation lets the writer leave the file alone when the table has not changed since its
    // last write.
    return writer_.write(log, confDirectory, copy, generation, cannotSyncTeller());
}

bool ClientInfoStore::waitForNextCycle(const std::function<bool()>& stopRequested, int64_t intervalMilliseconds) {
    // Rounds up to whole steps: 60,000 ms gives 120 steps and 1,200 ms gives 3 (1.5 s). Zero or a
    // negative interval gives none, so the stop is checked once without sleeping.
    const int64_t steps = (intervalMilliseconds + kWaitStepMilliseconds - 1) / kWaitStepMilliseconds;
    for (int64_t step = 0; step < steps; ++step) {
        // Checking before each sleep means a stop is noticed within one step.
        if (stopRequested()) return true;
        sleepMilliseconds(kWaitStepMilliseconds);
    }
    return stopRequested();
}

int32_t ClientInfoStore::runWriter(const std::function<std::string()>& confDirectory,
                                   const std::function<bool()>& stopRequested) {
    const ProtocolLog log = currentLog();
    try {
        debugLine(log, 2, "ClientInfoUpdate handler now running");
        Platform::setCurrentThreadName("clientinfo");
        // The file waits for the disk while uploads want it.
        if (const int error = Platform::setThreadIoPriorityIdle(); error != 0) {
            debugLine(log, 3, "ClientInfoUpdate: the writer keeps its disk priority: " + std::to_string(error));
        }
        const auto cycle = [&] {
            // A failing cycle ends only itself; the next one tries again.
            try {
                writeFile(confDirectory());
            } catch (const Exception& e) {
                debugLine(log, 1, e.getFullText());
            } catch (const std::exception& e) {
                debugLine(log, 1, std::string("ServerProtocolHandler::handleClientInfoUpdate: ") + e.what());
            }
        };
        while (!stopRequested()) {
            cycle();
            // Read again after every cycle, so an interval set by useLimits takes effect at the
            // next pause.
            const int64_t interval = configuredLimits().writeIntervalMilliseconds;
            debugLine(log, 4, "ServerProtocolHandler::handleClientInfoUpdate: " + std::to_string(interval / 1000) +
                                  " s until next update");
            if (waitForNextCycle(stopRequested, interval)) break;
        }
        // Hellos since the last file outlive a stop, however long the interval;
        // an unchanged table writes nothing.
        cycle();
    } catch (...) {
        // A thread entry lets nothing escape.
    }
    // Returns 0 even when setup or the final cycle threw.
    return 0;
}

}  // namespace Ulmaro
