#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Ulmaro {

// Base of every error the libraries throw. Its text comes from the code table
// of the object's class; the trace records the thrower and every handler that
// passed the exception on.
class Exception {
public:
    struct TraceEntry {
        std::string label;
        int32_t line;
    };

    explicit Exception(int32_t code);
    Exception(int32_t code, const std::string& extraText, const char* sourcePath, int32_t line);
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    virtual ~Exception();

    virtual std::string describe() const;
    virtual int32_t getModuleId() const;

    void addTrace(const std::string& sourcePath, int32_t line);
    int32_t getCode() const { return code_; }
    std::string getExtraText() const { return extraText_; }
    const std::vector<TraceEntry>& getTrace() const { return trace_; }
    std::string getCodeText() const;
    std::string getFullText() const;
    std::string formatDescription(const std::string& category, const std::string& codeName,
                                  const std::string& codeText) const;

protected:
    struct CodeRow {
        int32_t code;
        const char* name;
        const char* text;
    };

    // describe() of a subclass: looks the code up in the class's table.
    std::string describeFromTable(const char* category, const CodeRow* rows, size_t rowCount) const;

private:
    int32_t code_;
    std::vector<TraceEntry> trace_;
    std::string extraText_;
};

}  // namespace Ulmaro

// Throws with the thrower's own source position in the trace.
#define ULMARO_THROW(ExceptionClass, code, extraText) \
    throw ExceptionClass((code), (extraText), __FILE__, __LINE__)

// Inside a catch block: adds this position to the trace and rethrows the
// object in flight, so its class is kept.
#define ULMARO_PASS_ON(e)                 \
    do {                                  \
        (e).addTrace(__FILE__, __LINE__); \
        throw;                            \
    } while (0)
