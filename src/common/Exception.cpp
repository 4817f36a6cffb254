/*
 * Builds the text of an exception from its code, extra text and trace. describe gives the one-line
 * text, which subclasses take from describeFromTable. getFullText appends the extra text and the
 * trace entries in the order addTrace recorded them.
 */
#include "common/Exception.h"

namespace Ulmaro {

Exception::Exception(int32_t code) : code_(code) {}

Exception::Exception(int32_t code, const std::string& extraText, const char* sourcePath, int32_t line)
    : code_(code), extraText_(extraText) {
    // A null path records no trace entry.
    if (sourcePath != nullptr) addTrace(sourcePath, line);
}

Exception::~Exception() = default;

std::string Exception::describe() const {
    return formatDescription("Exception", "", "");
}

int32_t Exception::getModuleId() const { return 63; }

void Exception::addTrace(const std::string& sourcePath, int32_t line) {
    if (sourcePath.empty()) return;
    // A slash or a backslash ends the directory part, so "src/net/Protocol.cpp" and
    // "src\net\Protocol.cpp" give the same label.
    const size_t slash = sourcePath.find_last_of("\\/");
    std::string label = slash == std::string::npos ? sourcePath : sourcePath.substr(slash + 1);
    const size_t dot = label.rfind('.');
    // The label keeps its dot: "Protocol.cpp" becomes "Protocol.".
    if (dot != std::string::npos) label.erase(dot + 1);
    trace_.push_back(TraceEntry{label, line});
}

std::string Exception::getCodeText() const {
    return std::to_string(getModuleId()) + "." + std::to_string(code_);
}

std::string Exception::formatDescription(const std::string& category, const std::string& /*codeName*/,
                                         const std::string& codeText) const {
    // codeName is not used. Without a text the result reads, for code 7 of this class, "Exception:
    // Unknown error (Code: 63.7)".
    return category + ": " + (codeText.empty() ? std::string("Unknown error") : codeText) + " (Code: " +
           getCodeText() + ")";
}

std::string Exception::describeFromTable(const char* category, const CodeRow* rows, size_t rowCount) const {
    // The search is linear and the first row with the code wins; a code without a row gives the
    // unknown-error text.
    for (size_t i = 0; i < rowCount; ++i) {
        if (rows[i].code == code_) return formatDescription(category, rows[i].name, rows[i].text);
    }
    return formatDescription(category, "", "");
}

std::string Exception::getFullText() const {
    std::string text = describe();
    // Each addition starts a new CRLF line that begins with "  >  ". The trace entries read like
    // "Protocol.(120) - Main.(45)".
    if (!extraText_.empty()) text += "\r\n  >  (" + extraText_ + ")";
    if (!trace_.empty()) {
        text += "\r\n  >  ";
        for (size_t i = 0; i < trace_.size(); ++i) {
            if (i > 0) text += " - ";
            text += trace_[i].label + "(" + std::to_string(trace_[i].line) + ")";
        }
    }
    return text;
}

}  // namespace Ulmaro
