#pragma once

#include <functional>
#include <map>
#include <string>

namespace Ulmaro {

class Protocol;

// A message handler: called with the conversation, the tag received and the
// peer's host text; true lets its loop read the next tag, false ends it.
using MessageHandler = std::function<bool(Protocol* protocol, const char* tag, const char* peer)>;

// Message tag to handler. Built once and then only read, so one table may
// serve every connection at once.
using HandlerMap = std::map<std::string, MessageHandler>;

// The key of the handler for tags without an entry of their own.
constexpr char kDefaultHandlerKey[] = "DEFAULT______";

}  // namespace Ulmaro
