#include "server/TransferLog.h"

#include "logger/ConfReader.h"
#include "logger/ParamStream.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/Clock.h"
#include "server/DataReception.h"

namespace Ulmaro {

void TransferLog::stored(const std::string& peerAddress, const std::string& tag, const std::string& path,
                         uint64_t bytes, int64_t milliseconds, int32_t protocolVersion) {
    ServerMetrics::filesReceived(kindOf(tag)).add();
    ServerMetrics::bytesReceived().add(bytes);
    ServerMetrics::lastStoredSeconds().set(Platform::currentClock().realtimeSeconds());
    if (!isEnabled()) return;
    ParamStream params;
    params.appendString(peerAddress)
        .appendString(tag)
        .appendString(path)
        .appendUInt64(bytes)
        .appendUInt64(static_cast<uint64_t>(milliseconds < 0 ? 0 : milliseconds))
        .appendInt(protocolVersion);
    ProtocolLog::notice(MSG_STORED, params);
}

void TransferLog::refused(ServerMetrics::Refusal reason) { ServerMetrics::filesRefused(reason).add(); }

ServerMetrics::FileKind TransferLog::kindOf(const std::string& tag) {
    if (tag == DataReception::kLicenseStatusTag) return ServerMetrics::FileKind::LicenseStatus;
    if (tag == DataReception::kProductInfoTag) return ServerMetrics::FileKind::Product;
    if (DataReception::isArchiverType(tag)) return ServerMetrics::FileKind::Archiver;
    return ServerMetrics::FileKind::Data;
}

bool TransferLog::isEnabled() {
    const SmartPointer<ConfReader> reader = ProtocolHandler::findConfReader();
    bool enabled = true;
    if (reader.isNull() || reader->getBool(kSwitchKey, enabled) != ConfReader::CONF_OK) return true;
    return enabled;
}

}  // namespace Ulmaro
