#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Monopoly.h"
#include "common/SmartPointer.h"
#include "common/SyntaxIssue.h"
#include "common/TimeSpanFields.h"
#include "logger/LoggerUnit.h"
#include "platform/Mutex.h"

namespace Ulmaro {

class DOMNode;
class FileVerifier;
class LoggerCentre;

// The configuration of the process as a tree of entries, looked up by dotted
// key ("protocol.network.server-port") with typed getters that return result
// codes and never throw. A getter leaves its output unchanged unless it
// returns CONF_OK.
//
// Every build parses into a tree of its own and publishes it whole; a look-up
// works on the tree that was published when it started, so a reload may run
// while other threads read. The file verifier is swapped the same way.
class ConfReader {
public:
    enum Result : int32_t {
        CONF_OK = 0,
        // The entry, or an entry a "${...}" reference names, holds no value (no type).
        CONF_NO_VALUE = 1,
        // No entry for the key or for a reference; a verified file the registry does not know.
        CONF_NOT_FOUND = 2,
        CONF_WRONG_TYPE = 3,
        // A Bool value other than "true" or "false".
        CONF_NOT_BOOL = 4,
        // A FileName with "?" or "*" or a trailing separator; a TimeSpan that
        // does not parse; a size that is no byte count.
        CONF_BAD_FORMAT = 5,
        // "${" without a following "}".
        CONF_OPEN_REFERENCE = 6,
        // For callers whose reader handle is empty: the reader itself never answers it.
        CONF_NO_READER = 7,
        // A verified file name failed its signature check.
        CONF_NOT_VERIFIED = 8,
        // References that lead back to themselves: more than kMaxReplacements
        // replacements, or a value above kMaxValueLength bytes.
        CONF_REFERENCE_LOOP = 9,
    };

    static constexpr int32_t kModuleId = 1;
    static constexpr int32_t kMaxReplacements = 64;
    static constexpr size_t kMaxValueLength = 64 * 1024;

    explicit ConfReader(const SmartPointer<LoggerCentre>& centre);
    virtual ~ConfReader();
    ConfReader(const ConfReader&) = delete;
    ConfReader& operator=(const ConfReader&) = delete;

    // What a build found wrong in its file: that it could not be read (one
    // issue of line 0), or the parser's issues. None after a clean build.
    struct BuildReport {
        std::string path;
        // Whether the whole file was read and parsed.
        bool complete = false;
        std::vector<SyntaxIssue> issues;
    };

    // Replaces the tree by the file's. A file that cannot be read keeps the
    // old tree; a syntax error publishes the entries completed before it.
    // True only when the whole file was read and parsed.
    bool buildTree(const std::string& path);
    // The same from a text already read from the path (named in the report
    // and the messages): a reload applies the very bytes it checked.
    bool buildTreeFromText(const std::string& path, const std::string& text);
    // The report of the last build (empty before the first).
    BuildReport getBuildReport() const;
    // The tree published now, for whoever walks it; null before the first build.
    std::shared_ptr<const DOMNode> getTree() const;
    // The key's entry in the tree published now (the tree stays while the
    // handle is held); null when there is none.
    std::shared_ptr<const DOMNode> findEntry(const std::string& key) const;
    // The line of the key's entry in its file; 0 when there is no such entry.
    int32_t getLine(const std::string& key) const;

    // The raw look-up: type check, "${key}" references expanded, DirName and
    // FileName values normalised. With acceptUntyped an entry without a type
    // that holds a value is read as the type asked for (the cron's job keys);
    // otherwise it answers CONF_NO_VALUE. The typed getters pass it on.
    int32_t getValue(const std::string& key, const std::string& type, std::string& value,
                     bool acceptUntyped = false) const;
    int32_t getString(const std::string& key, std::string& value, bool trimmed = false, bool lowerCase = false,
                      bool acceptUntyped = false) const;
    int32_t getBool(const std::string& key, bool& value, bool acceptUntyped = false) const;
    // Leading decimal digits as the C library reads them, held within 32 bits.
    int32_t getInteger(const std::string& key, int32_t& value, bool acceptUntyped = false) const;
    int32_t getReal(const std::string& key, double& value) const;
    // A byte count of type Integer, 64 bits, with an optional K, M or G
    // (parseByteSize); CONF_BAD_FORMAT when the value is no such size.
    int32_t getSize(const std::string& key, uint64_t& value, bool acceptUntyped = false) const;
    // Normalised, with a separator appended (an empty value stays empty), then trimmed.
    int32_t getDirName(const std::string& key, std::string& value) const;
    // With verify the value is the verified file's path, variables expanded.
    int32_t getFileName(const std::string& key, std::string& value, bool verify = false) const;
    // The low 16 bits of the number, without a range check.
    int32_t getNetworkPort(const std::string& key, uint16_t& value) const;
    int32_t getTimeSpan(const std::string& key, TimeSpanFields& value, bool acceptUntyped = false) const;
    // Appends the names of the key's child entries in file order.
    int32_t getSubObjects(const std::string& key, std::vector<std::string>& names) const;

    // The verifier that getFileName asks when a caller wants the file
    // verified; empty (the start) makes every such file unknown. A check
    // that runs keeps the verifier it started with.
    void setFileVerifier(std::shared_ptr<const FileVerifier> verifier);

    SmartPointer<LoggerUnit> getLoggerUnit() const { return logger_; }

    // The entries examined by the look-ups so far, "${...}" references
    // included (through the index, one per key component): what look-ups
    // cost, counted rather than timed.
    uint64_t lookupSteps() const { return lookupSteps_.load(std::memory_order_relaxed); }

private:
    class Tree;

    std::shared_ptr<const Tree> snapshot() const;
    void publish(std::shared_ptr<const Tree> tree);
    const DOMNode* findNode(const Tree* tree, const std::string& key) const;
    bool readFile(const std::string& path, std::string& text);
    // Parses and publishes; the build lock is held.
    bool parseText(const std::string& path, const std::string& text);
    void setReport(const std::string& path, bool complete, std::vector<SyntaxIssue> issues);
    int32_t expandReferences(const Tree& tree, const std::string& key, std::string& value) const;
    // -1 not registered, 0 signature wrong or not checkable, 1 verified
    // with opened the path that was read; logs why a file was not verified.
    int32_t verifyFile(const std::string& path, std::string& opened) const;

    SmartPointer<LoggerUnit> logger_;
    Monopoly buildLock_;
    // Guards root_, verifier_ and report_: only handles and the report are swapped or copied under it.
    mutable Platform::Mutex rootGuard_;
    std::shared_ptr<const Tree> root_ GUARDED_BY(rootGuard_);
    std::shared_ptr<const FileVerifier> verifier_ GUARDED_BY(rootGuard_);
    BuildReport report_ GUARDED_BY(rootGuard_);
    mutable std::atomic<uint64_t> lookupSteps_{0};
};

}  // namespace Ulmaro
