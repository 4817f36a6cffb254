#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "server/ClientInfoStore.h"

namespace Ulmaro {

// What one server core hands to the next when it is rebuilt: the client-info
// records, and the address its listener last bound (a later core keeps it
// rather than listen on every address when a new one cannot be used). Made
// once by the program and handed to every core it builds. Safe from any
// thread.
struct CoreHandOver {
    const std::shared_ptr<ClientInfoStore> clientInfo = std::make_shared<ClientInfoStore>();
    std::atomic<uint32_t> listenAddress{0};
};

}  // namespace Ulmaro
