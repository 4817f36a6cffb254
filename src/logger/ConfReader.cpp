/*
 * Reads a configuration text into a DOM tree, indexes it and publishes it for concurrent readers,
 * then answers typed look-ups by dotted key. A build runs under buildLock_: it parses the text,
 * wraps the root in an indexed Tree and swaps it in under rootGuard_. Readers take a shared
 * snapshot of the current tree under the same guard and then work on it without a lock. Each typed
 * getter goes through getValue, which finds the node, checks its type, expands "${key}" references
 * against the same snapshot and normalises path types. getFileName can also ask the installed
 * FileVerifier whether the named file is registered and still signed.
 */
#include "logger/ConfReader.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ConfParser.h"
#include "common/ConfigException.h"
#include "common/DOMNode.h"
#include "common/FileException.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"
#include "common/MonopolyHold.h"
#include "common/StringUtils.h"
#include "common/TimeException.h"
#include "common/TimeSpan.h"
#include "logger/ConfigurationMessages.h"
#include "logger/FileVerifier.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

// Type names are compared exactly with each node's type text, so a node with any other type
// answers CONF_WRONG_TYPE.
const char* const kRootName = "Root";
const char* const kTypeString = "String";
const char* const kTypeBool = "Bool";
const char* const kTypeInteger = "Integer";
const char* const kTypeReal = "Real";
const char* const kTypeDirName = "DirName";
const char* const kTypeFileName = "FileName";
const char* const kTypeNetworkPort = "NetworkPort";
const char* const kTypeTimeSpan = "TimeSpan";

// Lets callers skip building a debug text that the current debug level would drop.
bool wanted(int32_t level) { return level <= LoggerUnit::getDebugLevel(); }

}  // namespace

// A published tree with an index of each entry's children by name, so that
// a look-up (and every "${...}" reference in a value) costs one probe per
// key component instead of a walk along all the siblings: with thousands of
// entries that referred to each other, checking a file took minutes.
// Immutable once made; may be read from several threads.
class ConfReader::Tree {
public:
    // Walks the tree with an explicit stack, so a deep tree cannot exhaust the call stack.
    explicit Tree(std::shared_ptr<const DOMNode> root) : root_(std::move(root)) {
        std::vector<const DOMNode*> pending{root_.get()};
        while (!pending.empty()) {
            const DOMNode* node = pending.back();
            pending.pop_back();
            for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
                // The first child of a name is the one a key reaches; later ones and all below them are never.
                if (children_.emplace(Edge{node, child->getName()}, child).second) pending.push_back(child);
            }
        }
    }

    const std::shared_ptr<const DOMNode>& root() const { return root_; }

    const DOMNode* child(const DOMNode* parent, std::string_view name) const {
        const auto found = children_.find(Edge{parent, name});
        return found == children_.end() ? nullptr : found->second;
    }

private:
    // Names are compared by content, so a view into a key finds a stored name.
    struct Edge {
        const DOMNode* parent;
        std::string_view name;
        bool operator==(const Edge& other) const { return parent == other.parent && name == other.name; }
    };
    struct EdgeHash {
        size_t operator()(const Edge& edge) const {
            // Combines the name's hash with the parent's, so the same name under different parents
            // usually gets different hashes.
            return std::hash<std::string_view>()(edge.name) ^ (std::hash<const void*>()(edge.parent) * 31);
        }
    };

    // Keeps the nodes alive as long as the index's views point into them.
    const std::shared_ptr<const DOMNode> root_;
    // Names point into the tree's own nodes.
    std::unordered_map<Edge, const DOMNode*, EdgeHash> children_;
};

// The first child of each level whose name equals the key's component; the
// first match stands even when the rest of the key is not below it.
const DOMNode* ConfReader::findNode(const Tree* tree, const std::string& key) const {
    // No published tree, or an empty key, finds nothing.
    if (tree == nullptr || key.empty()) return nullptr;
    const DOMNode* node = tree->root().get();
    uint64_t steps = 0;
    for (size_t start = 0;;) {
        const size_t dot = key.find('.', start);
        // For "Log.File.Name" the components are "Log", "File" and "Name", each a view cut between
        // the dots without copying.
        const std::string_view component(key.data() + start, (dot == std::string::npos ? key.size() : dot) - start);
        ++steps;
        node = tree->child(node, component);
        // A key's trailing dot ends it, as a key without it.
        if (node == nullptr || dot == std::string::npos || dot + 1 == key.size()) break;
        start = dot + 1;
    }
    // Relaxed ordering is enough: the count is only a running total and publishes no other data.
    lookupSteps_.fetch_add(steps, std::memory_order_relaxed);
    return node;
}

ConfReader::ConfReader(const SmartPointer<LoggerCentre>& centre) : logger_(new LoggerUnit(centre, kModuleId)) {
    logger_->debug(1, "ConfReader: Created.");
}

ConfReader::~ConfReader() {
    // Drops this reader's hold on the tree; snapshots held by look-ups that are still running keep
    // it alive.
    publish(nullptr);
    logger_->debug(1, "ConfReader: Destroyed.");
    logger_.release();
}

std::shared_ptr<const ConfReader::Tree> ConfReader::snapshot() const {
    // The shared pointer itself is written by publish, so it is copied under the guard; the copy
    // then keeps that tree alive for as long as the caller uses it.
    Platform::MutexLock hold(rootGuard_);
    return root_;
}

void ConfReader::publish(std::shared_ptr<const Tree> tree) {
    {
        Platform::MutexLock hold(rootGuard_);
        root_.swap(tree);
    }
    // The old tree goes here, outside the guard, unless a look-up still holds it.
}

void ConfReader::setReport(const std::string& path, bool complete, std::vector<SyntaxIssue> issues) {
    // Uses the same guard as the tree, so a report is never read half written.
    Platform::MutexLock hold(rootGuard_);
    report_.path = path;
    report_.complete = complete;
    report_.issues = std::move(issues);
}

ConfReader::BuildReport ConfReader::getBuildReport() const {
    Platform::MutexLock hold(rootGuard_);
    return report_;
}

std::shared_ptr<const DOMNode> ConfReader::getTree() const {
    const std::shared_ptr<const Tree> tree = snapshot();
    return tree ? tree->root() : nullptr;
}

std::shared_ptr<const DOMNode> ConfReader::findEntry(const std::string& key) const {
    const std::shared_ptr<const Tree> tree = snapshot();
    const DOMNode* node = findNode(tree.get(), key);
    if (node == nullptr) return nullptr;
    // The aliasing constructor shares ownership of the whole tree, so the returned node stays
    // valid even after a newer tree is published.
    return std::shared_ptr<const DOMNode>(tree, node);
}

int32_t ConfReader::getLine(const std::string& key) const {
    const std::shared_ptr<const DOMNode> node = findEntry(key);
    // 0 when the key is not found.
    return node ? node->getLine() : 0;
}

bool ConfReader::readFile(const std::string& path, std::string& text) {
    try {
        FilePlain file(path);
        file.open(FileBase::ACCESS_READ);
        // Reads the file in one block of the size it had when opened.
        file.readBlock(text, static_cast<int64_t>(file.getOpenSize()));
        file.close();
        return true;
    } catch (FileException& e) {
        e.addTrace(__FILE__, __LINE__);
        logger_->error(ConfigurationMessages::CANNOT_READ, ParamStream().appendString(path).appendString(e.getFullText()));
        setReport(path, false, {SyntaxIssue{0, "cannot be read: " + e.reasonFor(path)}});
    } catch (const std::exception&) {
        // Memory, say: the file layer throws nothing else.
        logger_->error(ConfigurationMessages::CANNOT_READ, ParamStream().appendString(path).appendString("Unknown"));
        logger_->debug(1, "ConfReader: Unknown error while building DOM tree from file " + quoted(path) + ".");
        setReport(path, false, {SyntaxIssue{0, "cannot be read"}});
    }
    return false;
}

bool ConfReader::buildTree(const std::string& path) {
    logger_->debug(2, "ConfReader: Building DOM tree from file " + quoted(path) + "...");
    // Only one build runs at a time; when the hold is not held, the build is refused and the
    // published tree is left alone.
    MonopolyHold hold(buildLock_);
    if (!hold.isHeld()) {
        logger_->error(ConfigurationMessages::NO_BUILD_LOCK);
        return false;
    }

    std::string text;
    if (!readFile(path, text)) return false;
    return parseText(path, text);
}

bool ConfReader::buildTreeFromText(const std::string& path, const std::string& text) {
    logger_->debug(2, "ConfReader: Building DOM tree from the text of " + quoted(path) + "...");
    MonopolyHold hold(buildLock_);
    if (!hold.isHeld()) {
        logger_->error(ConfigurationMessages::NO_BUILD_LOCK);
        return false;
    }
    // Same as buildTree, but the text is already in hand, so no file is read.
    return parseText(path, text);
}

bool ConfReader::parseText(const std::string& path, const std::string& text) {
    std::shared_ptr<DOMNode> root;
    try {
        // Even the root's allocation is guarded, so a failure leaves the old tree published and a
        // report that says why.
        root = std::make_shared<DOMNode>(kRootName);
    } catch (const std::bad_alloc&) {
        logger_->error(ConfigurationMessages::SYNTAX, ParamStream().appendString(path).appendString("OUT OF MEMORY"));
        setReport(path, false, {SyntaxIssue{0, "out of memory while reading it"}});
        return false;
    }
    ConfParser parser(text);
    bool complete = false;
    std::shared_ptr<const Tree> tree;
    try {
        // The parser fills root as it goes, so a syntax error leaves in place the entries read
        // before it.
        parser.parseInto(*root);
        complete = true;
    } catch (ConfigException& e) {
        e.addTrace(__FILE__, __LINE__);
        logger_->error(ConfigurationMessages::SYNTAX, ParamStream().appendString(path).appendString(e.getFullText()));
        logger_->debug(1, "ConfReader: %s, line %i.",
                       ParamStream().appendString(e.getFullText()).appendLong(parser.getLine()));
    } catch (const std::exception&) {
        // Memory, say: the parser throws nothing else.
        logger_->error(ConfigurationMessages::SYNTAX, ParamStream().appendString(path).appendString("Unknown"));
    }
    try {
        // Indexing allocates too; a failure here reports out of memory and keeps the previous
        // tree.
        tree = std::make_shared<const Tree>(std::move(root));
    } catch (const std::bad_alloc&) {
        logger_->error(ConfigurationMessages::SYNTAX, ParamStream().appendString(path).appendString("OUT OF MEMORY"));
        setReport(path, false, {SyntaxIssue{0, "out of memory while reading it"}});
        return false;
    }
    // Also after a syntax error: the entries completed before it count, as
    // they always have.
    publish(std::move(tree));
    std::vector<SyntaxIssue> issues = parser.issues();
    // An incomplete build always reports at least one issue; a stop without a parser issue is
    // placed at the parser's current line.
    if (!complete && issues.empty()) issues.push_back(SyntaxIssue{parser.getLine(), "reading stopped at an unknown error"});
    setReport(path, complete, std::move(issues));
    if (complete) logger_->debug(2, "ConfReader: DOM tree built.");
    return complete;
}

int32_t ConfReader::expandReferences(const Tree& tree, const std::string& key, std::string& value) const {
    int32_t replacements = 0;
    // Each pass takes the first "${" in the current value, which may come from text just
    // substituted, so references can nest.
    for (size_t start = value.find("${"); start != std::string::npos; start = value.find("${")) {
        const size_t end = value.find('}', start);
        if (end == std::string::npos) {
            logger_->error(ConfigurationMessages::BAD_REFERENCE, ParamStream().appendString(key));
            return CONF_OPEN_REFERENCE;
        }
        // Every replacement starts the search again from the front, so a
        // reference that leads back to itself would never end.
        if (replacements == kMaxReplacements) {
            logger_->error(ConfigurationMessages::BAD_REFERENCE, ParamStream().appendString(key));
            logger_->debug(1, "ConfReader: References in " + quoted(key) + " lead back to themselves.");
            return CONF_REFERENCE_LOOP;
        }
        // For "a${b.c}d", start is 1 and end is 6, so the reference is "b.c" and the replaced span
        // is the 6 characters "${b.c}".
        const std::string reference = value.substr(start + 2, end - start - 2);
        const DOMNode* node = findNode(&tree, reference);
        if (node == nullptr) {
            logger_->debug(5, "ConfReader: Found, but reference inside value was not.");
            return CONF_NOT_FOUND;
        }
        // Unlike getValue, a reference never accepts an untyped node, even one that carries a
        // value.
        if (node->getType().empty()) {
            logger_->debug(5, "ConfReader: Found, but reference inside value didn't have a value.");
            return CONF_NO_VALUE;
        }
        std::string replacement = node->getValue();
        if (wanted(5)) {
            logger_->debug(5, "ConfReader: Reference " + quoted(reference) + " = " + quoted(replacement) + ".");
        }
        // A directory value is inserted with a separator appended, so "${dir}name" yields a path
        // inside it.
        if (node->getType() == kTypeDirName) FileUtils::appendSeparator(replacement);
        // The length the value would have after this replacement: a 20-character value with a
        // 6-character reference and a 10-character replacement gives 20 - 6 + 10 = 24.
        if (value.size() - (end - start + 1) + replacement.size() > kMaxValueLength) {
            logger_->error(ConfigurationMessages::BAD_REFERENCE, ParamStream().appendString(key));
            logger_->debug(1, "ConfReader: References in " + quoted(key) + " grow beyond any bound.");
            return CONF_REFERENCE_LOOP;
        }
        value.replace(start, end - start + 1, replacement);
        ++replacements;
    }
    return CONF_OK;
}

int32_t ConfReader::getValue(const std::string& key, const std::string& type, std::string& value,
                             bool acceptUntyped) const {
    if (wanted(5)) logger_->debug(5, "ConfReader: Getting " + type + " " + key + "...");
    // Each call reads from one snapshot, so the node and all its references come from the same
    // published tree, even if another tree is published meanwhile.
    const std::shared_ptr<const Tree> tree = snapshot();
    const DOMNode* node = findNode(tree.get(), key);
    if (node == nullptr) {
        logger_->debug(5, "ConfReader: Not found.");
        return CONF_NOT_FOUND;
    }
    const bool untyped = node->getType().empty();
    // An untyped node counts only when the caller accepts untyped values and the node carries some
    // text; a typed node must match the requested type exactly.
    if (untyped && (!acceptUntyped || node->getValue().empty())) {
        logger_->debug(5, "ConfReader: Found, but has no value.");
        return CONF_NO_VALUE;
    }
    if (!untyped && node->getType() != type) {
        if (wanted(1)) {
            logger_->debug(1,
                           "ConfReader: Found, but type is " + quoted(node->getType()) + ", not " + quoted(type) + ".");
        }
        return CONF_WRONG_TYPE;
    }
    std::string text = node->getValue();
    if (wanted(5)) logger_->debug(5, "ConfReader: Got raw value " + quoted(text) + ".");
    const int32_t result = expandReferences(*tree, key, text);
    if (result != CONF_OK) return result;
    // Path types are normalised after expansion, so substituted parts are normalised too; an empty
    // directory value stays empty and gets no separator.
    if (type == kTypeDirName && !text.empty()) {
        FileUtils::normalisePath(text);
        FileUtils::appendSeparator(text);
    } else if (type == kTypeFileName) {
        FileUtils::normalisePath(text);
    }
    if (wanted(5)) logger_->debug(5, "ConfReader: Got final value " + quoted(text) + ".");
    value = std::move(text);
    return CONF_OK;
}

int32_t ConfReader::getString(const std::string& key, std::string& value, bool trimmed, bool lowerCase,
                              bool acceptUntyped) const {
    std::string text;
    const int32_t result = getValue(key, kTypeString, text, acceptUntyped);
    if (result != CONF_OK) return result;
    // Trimming and lower-casing apply after references are expanded, so they also reach
    // substituted text.
    if (trimmed) trim(text);
    if (lowerCase) toLower(text);
    value = std::move(text);
    return CONF_OK;
}

int32_t ConfReader::getBool(const std::string& key, bool& value, bool acceptUntyped) const {
    std::string text;
    const int32_t result = getValue(key, kTypeBool, text, acceptUntyped);
    if (result != CONF_OK) return result;
    // Case does not matter, but only "true" and "false" are accepted; "yes" or "1" answers
    // CONF_NOT_BOOL.
    toLower(text);
    if (text == "true") {
        value = true;
    } else if (text == "false") {
        value = false;
    } else {
        return CONF_NOT_BOOL;
    }
    return CONF_OK;
}

int32_t ConfReader::getInteger(const std::string& key, int32_t& value, bool acceptUntyped) const {
    std::string text;
    const int32_t result = getValue(key, kTypeInteger, text, acceptUntyped);
    if (result != CONF_OK) return result;
    value = decimalToInt32(text);
    return CONF_OK;
}

int32_t ConfReader::getSize(const std::string& key, uint64_t& value, bool acceptUntyped) const {
    std::string text;
    const int32_t result = getValue(key, kTypeInteger, text, acceptUntyped);
    if (result != CONF_OK) return result;
    uint64_t bytes = 0;
    // The accepted form is up to parseByteSize; any text it rejects answers CONF_BAD_FORMAT and
    // leaves value unchanged.
    if (!parseByteSize(text, bytes)) return CONF_BAD_FORMAT;
    value = bytes;
    return CONF_OK;
}

int32_t ConfReader::getReal(const std::string& key, double& value) const {
    std::string text;
    const int32_t result = getValue(key, kTypeReal, text);
    if (result != CONF_OK) return result;
    // The process keeps the "C" locale, so the decimal point is always '.'.
    value = std::strtod(text.c_str(), nullptr);
    return CONF_OK;
}

int32_t ConfReader::getDirName(const std::string& key, std::string& value) const {
    std::string text;
    const int32_t result = getValue(key, kTypeDirName, text);
    if (result != CONF_OK) return result;
    // Trimmed after getValue has normalised it and appended the separator.
    trim(text);
    value = std::move(text);
    return CONF_OK;
}

int32_t ConfReader::getFileName(const std::string& key, std::string& value, bool verify) const {
    std::string text;
    const int32_t result = getValue(key, kTypeFileName, text);
    if (result != CONF_OK) return result;
    // A name that FileUtils does not accept as a plain file name is refused before any
    // verification.
    if (!FileUtils::isPlainFileName(text)) return CONF_BAD_FORMAT;
    trim(text);
    if (verify) {
        // The caller gets the file that was checked, variables expanded.
        std::string opened;
        // -1 (not registered, or no verifier) answers CONF_NOT_FOUND and 0 (mismatch or failure)
        // answers CONF_NOT_VERIFIED; only 1 lets the value through.
        const int32_t check = verifyFile(text, opened);
        if (check < 0) return CONF_NOT_FOUND;
        if (check == 0) return CONF_NOT_VERIFIED;
        text = std::move(opened);
    }
    value = std::move(text);
    return CONF_OK;
}

void ConfReader::setFileVerifier(std::shared_ptr<const FileVerifier> verifier) {
    {
        Platform::MutexLock hold(rootGuard_);
        verifier_.swap(verifier);
    }
    // The old verifier goes here, outside the guard, unless a check still holds it.
}

int32_t ConfReader::verifyFile(const std::string& path, std::string& opened) const {
    std::shared_ptr<const FileVerifier> verifier;
    {
        Platform::MutexLock hold(rootGuard_);
        // Copied under the guard, so a concurrent setFileVerifier cannot release the verifier
        // while its check runs.
        verifier = verifier_;
    }
    std::string failure;
    // Without a verifier every file counts as unregistered. A 0 with an empty failure is a
    // signature mismatch; a 0 with text is an error that the verifier caught.
    const int32_t check = verifier ? verifier->check(path, opened, failure) : -1;
    if (check < 0) {
        if (wanted(5)) logger_->debug(5, "ConfReader: File \"%s\" is not registered.", ParamStream().appendString(path));
    } else if (check == 0) {
        if (failure.empty()) {
            logger_->debug(1, "ConfReader: File \"%s\" failed its signature check.", ParamStream().appendString(path));
        } else {
            logger_->debug(1, "ConfReader: File \"%s\" could not be verified: %s.",
                           ParamStream().appendString(path).appendString(failure));
        }
    }
    return check;
}

int32_t ConfReader::getNetworkPort(const std::string& key, uint16_t& value) const {
    std::string text;
    const int32_t result = getValue(key, kTypeNetworkPort, text);
    if (result != CONF_OK) return result;
    value = static_cast<uint16_t>(static_cast<uint32_t>(decimalToInt32(text)) & 0xFFFFu);
    return CONF_OK;
}

int32_t ConfReader::getTimeSpan(const std::string& key, TimeSpanFields& value, bool acceptUntyped) const {
    std::string text;
    const int32_t result = getValue(key, kTypeTimeSpan, text, acceptUntyped);
    if (result != CONF_OK) return result;
    try {
        // A text that TimeSpan cannot parse answers CONF_BAD_FORMAT, and value keeps its old
        // contents.
        value = TimeSpan::parse(text);
    } catch (const TimeException&) {
        return CONF_BAD_FORMAT;
    }
    return CONF_OK;
}

int32_t ConfReader::getSubObjects(const std::string& key, std::vector<std::string>& names) const {
    if (wanted(5)) logger_->debug(5, "ConfReader: Getting sub-objects of " + quoted(key) + ".");
    const std::shared_ptr<const Tree> tree = snapshot();
    const DOMNode* node = findNode(tree.get(), key);
    if (node == nullptr) {
        logger_->debug(5, "ConfReader: None found.");
        return CONF_NOT_FOUND;
    }
    // Walks the real children rather than the index, so every child is listed in file order,
    // duplicate names included; names are appended to whatever the vector already holds.
    for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        names.push_back(child->getName());
    }
    if (wanted(5)) {
        logger_->debug(5, "ConfReader: Found " + longToString(static_cast<int32_t>(names.size())) + " sub-objects.");
    }
    return CONF_OK;
}

}  // namespace Ulmaro
