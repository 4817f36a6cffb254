#pragma once

#include <string>
#include <vector>

#include <json/json.h>

namespace Ulmaro {

// Reading JSON through JsonCpp without letting its exceptions out: types are
// checked before each access; and the one form the listings are written in.
// Stateless; safe from any thread.
class JsonText {
public:
    // How deep a hello may nest, every value counted (a flat object is 2):
    // far beyond any real one, and far below what a connection thread's
    // stack holds, also when the value is written out or escaped.
    static constexpr int kHelloDepth = 64;
    // A file of the server holds a hello two levels down: {"host": {"client": ...}}.
    static constexpr int kFileDepth = kHelloDepth + 2;

    // JsonCpp's reader, bounded to maxDepth levels; a deeper text, or any
    // other parse error, is a failure and root is then null. errors, when
    // given, receives the reader's text.
    static bool parse(const std::string& text, Json::Value& root, bool allowComments, int maxDepth,
                      std::string* errors = nullptr);
    // A scalar member as JsonCpp converts it into out; false for an object or
    // array. A missing or null member leaves out unchanged and sets present
    // to false.
    static bool scalarMember(const Json::Value& object, const char* name, std::string& out, bool* present = nullptr);
    // An array of scalars, item by item; false for anything else.
    static bool scalarArray(const Json::Value& value, std::vector<std::string>& out);
    // Every text and member name below value in its Utf8Text::escaped form,
    // which JsonCpp writes and reads back unchanged (it writes other bytes
    // as U+FFFD, and cuts member names at a NUL). True when one changed.
    static bool escapeTexts(Json::Value& value);
    // The value as a page or "--clients --json" shows it: indented by two
    // spaces, with a newline at the end.
    static std::string listing(const Json::Value& value);
};

}  // namespace Ulmaro
