// Feeds arbitrary bytes, as server.conf, to the configuration reader and
// reads every entry through every typed getter, "${...}" references
// expanded: a getter answers one of its codes, changes its output only when
// it answers CONF_OK, and never gives a value beyond the bound of an
// expansion, however the references lead into each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "common/DOMNode.h"
#include "common/TimeSpanFields.h"
#include "logger/ConfReader.h"

namespace {

using Ulmaro::ConfReader;

// The dotted keys of the tree's entries, walked without recursion; at most
// kMostKeys, so that a large tree costs no more than a sample of it.
constexpr size_t kMostKeys = 256;

std::vector<std::string> keysOf(const Ulmaro::DOMNode& root) {
    std::vector<std::string> keys;
    std::vector<std::pair<const Ulmaro::DOMNode*, std::string>> pending;
    if (root.getFirstChild() != nullptr) pending.emplace_back(root.getFirstChild(), "");
    while (!pending.empty() && keys.size() < kMostKeys) {
        const auto [node, prefix] = pending.back();
        pending.pop_back();
        const std::string key = prefix + node->getName();
        keys.push_back(key);
        if (node->getNextSibling() != nullptr) pending.emplace_back(node->getNextSibling(), prefix);
        if (node->getFirstChild() != nullptr) pending.emplace_back(node->getFirstChild(), key + ".");
    }
    return keys;
}

void checkCode(int32_t code) {
    if (code < ConfReader::CONF_OK || code > ConfReader::CONF_REFERENCE_LOOP || code == ConfReader::CONF_NO_READER) {
        std::abort();
    }
}

bool same(const Ulmaro::TimeSpanFields& a, const Ulmaro::TimeSpanFields& b) {
    return a.days == b.days && a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds &&
           a.negative == b.negative;
}
template <typename Value>
bool same(const Value& a, const Value& b) {
    return a == b;
}

// A getter's output keeps the mark unless it answered CONF_OK.
template <typename Value, typename Get>
void checkGetter(const Value& mark, Get get) {
    Value value = mark;
    const int32_t code = get(value);
    checkCode(code);
    if (code != ConfReader::CONF_OK && !same(value, mark)) std::abort();
}

void readEveryWay(const ConfReader& reader, const std::string& key, size_t inputSize) {
    for (const bool untyped : {false, true}) {
        std::string text = "\x01mark";
        const int32_t code = reader.getString(key, text, untyped, untyped, untyped);
        checkCode(code);
        if (code == ConfReader::CONF_OK ? text.size() > ConfReader::kMaxValueLength + inputSize : text != "\x01mark") {
            std::abort();
        }
        checkGetter(true, [&](bool& v) { return reader.getBool(key, v, untyped); });
        checkGetter(int32_t{-12345}, [&](int32_t& v) { return reader.getInteger(key, v, untyped); });
        checkGetter(uint64_t{12345}, [&](uint64_t& v) { return reader.getSize(key, v, untyped); });
        checkGetter(Ulmaro::TimeSpanFields{1, 2, 3, 4, true},
                    [&](Ulmaro::TimeSpanFields& v) { return reader.getTimeSpan(key, v, untyped); });
    }
    checkGetter(-0.5, [&](double& v) { return reader.getReal(key, v); });
    checkGetter(uint16_t{7}, [&](uint16_t& v) { return reader.getNetworkPort(key, v); });
    checkGetter(std::string("\x01mark"), [&](std::string& v) { return reader.getFileName(key, v); });
    std::string directory;
    const int32_t code = reader.getDirName(key, directory);
    checkCode(code);
    if (code == ConfReader::CONF_OK && !directory.empty() && directory.back() != '/') std::abort();
    std::vector<std::string> names;
    checkCode(reader.getSubObjects(key, names));
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    ConfReader& reader = UlmaroFuzz::quietReader();
    reader.buildTreeFromText("server.conf", std::string(reinterpret_cast<const char*>(data), size));
    const std::shared_ptr<const Ulmaro::DOMNode> tree = reader.getTree();
    if (!tree) return 0;
    for (const std::string& key : keysOf(*tree)) readEveryWay(reader, key, size);
    // Keys that are not there, or not keys at all.
    for (const char* key : {"", ".", "a..b", "missing.key", "${a}"}) readEveryWay(reader, key, size);
    return 0;
}
