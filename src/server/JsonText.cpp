#include "server/JsonText.h"

#include <exception>
#include <memory>
#include <utility>

#include "common/Utf8Text.h"

namespace Ulmaro {

namespace {

// A reader per thread and kind of text, made once: making one costs as much
// as reading a short text. A reader keeps nothing from one text to the next.
Json::CharReader& readerFor(bool allowComments, int maxDepth) {
    struct Kept {
        bool allowComments;
        int maxDepth;
        std::unique_ptr<Json::CharReader> reader;
    };
    thread_local std::vector<Kept> kept;
    for (const Kept& k : kept) {
        if (k.allowComments == allowComments && k.maxDepth == maxDepth) return *k.reader;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = allowComments;
    // The reader recurses per level: past its limit it throws instead.
    builder["stackLimit"] = maxDepth;
    kept.push_back(Kept{allowComments, maxDepth, std::unique_ptr<Json::CharReader>(builder.newCharReader())});
    return *kept.back().reader;
}

}  // namespace

bool JsonText::parse(const std::string& text, Json::Value& root, bool allowComments, int maxDepth,
                     std::string* errors) {
    try {
        std::string messages;
        if (readerFor(allowComments, maxDepth).parse(text.data(), text.data() + text.size(), &root, &messages)) {
            return true;
        }
        if (errors != nullptr) *errors = messages;
    } catch (const std::exception& e) {
        if (errors != nullptr) *errors = e.what();
    }
    root = Json::Value();
    return false;
}

bool JsonText::scalarMember(const Json::Value& object, const char* name, std::string& out, bool* present) {
    const Json::Value* member = object.isObject() ? object.find(name, name + std::char_traits<char>::length(name))
                                                  : nullptr;
    if (present != nullptr) *present = member != nullptr && !member->isNull();
    if (member == nullptr || member->isNull()) return true;
    if (member->isObject() || member->isArray()) return false;
    out = member->asString();
    return true;
}

bool JsonText::scalarArray(const Json::Value& value, std::vector<std::string>& out) {
    if (!value.isArray()) return false;
    for (const Json::Value& item : value) {
        if (item.isObject() || item.isArray()) return false;
        out.push_back(item.isNull() ? std::string() : item.asString());
    }
    return true;
}

namespace {

// ASCII without NUL: what escaping leaves as it is, known without a copy
// (nearly every text of a hello or of the file).
bool plainAscii(const char* begin, const char* end) {
    for (const char* at = begin; at != end; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte == 0 || byte >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool JsonText::escapeTexts(Json::Value& value) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        if (plainAscii(begin, end)) return false;
        const std::string text(begin, end);
        std::string escaped = Utf8Text::escaped(text);
        if (escaped == text) return false;
        value = Json::Value(escaped);
        return true;
    }
    if (!value.isArray() && !value.isObject()) return false;
    bool changed = false;
    // In place: a copy per level would cost the depth times the size.
    for (Json::Value& item : value) changed = escapeTexts(item) || changed;
    if (!value.isObject()) return changed;
    // Names looked at in place first: listing them copies every one.
    bool plainNames = true;
    for (auto item = value.begin(); plainNames && item != value.end(); ++item) {
        const char* end = nullptr;
        const char* begin = item.memberName(&end);
        plainNames = begin != nullptr && plainAscii(begin, end);
    }
    if (plainNames) return changed;
    for (const std::string& name : value.getMemberNames()) {
        if (plainAscii(name.data(), name.data() + name.size())) continue;
        std::string escaped = Utf8Text::escaped(name);
        if (escaped == name) continue;
        Json::Value member;
        value.removeMember(name, &member);
        value[escaped] = std::move(member);
        changed = true;
    }
    return changed;
}

std::string JsonText::listing(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, value) + "\n";
}

}  // namespace Ulmaro
