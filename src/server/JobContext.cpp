/*
 * Checks and reads the arguments of the job operation a run is at, logging coded errors under the
 * definition's name when they do not fit. Both checks read the operation chosen by operationIndex
 * in the operation list, so operations must be set and the index in range before either is called.
 * Argument texts take two forms: a literal marked by a leading 'q', or a variable name such as
 * "s2".
 */
#include "server/JobContext.h"

#include "logger/ProtocolMessages.h"
#include "server/JobLog.h"

namespace Ulmaro {

namespace {

// How many variables each letter has, the sizes of JobVariables' arrays; any other letter has
// none, so variableIndex rejects it.
int32_t variableCount(char letter) {
    switch (letter) {
        case 's':
        case 'i':
        case 'b': return 4;
        case 'f': return 3;
        default: return 0;
    }
}

}  // namespace

// Entry 0 is the header; the list must be nonempty and its header must have an argument.
const std::string& JobContext::definitionName() const { return (*operations)[0].getArguments()[0]; }

const JobOperation& JobContext::operation() const { return (*operations)[static_cast<size_t>(operationIndex)]; }

bool JobContext::hasArguments(const char* keyword, size_t expected) const {
    const std::vector<std::string>& arguments = operation().getArguments();
    // An empty argument fails too, and gets the same count message even when the counts agree.
    bool usable = arguments.size() == expected;
    for (const std::string& argument : arguments) {
        if (argument.empty()) usable = false;
    }
    if (usable) return true;
    ParamStream params;
    params.appendString(definitionName())
        .appendString(keyword)
        .appendInt(static_cast<int32_t>(arguments.size()))
        .appendInt(static_cast<int32_t>(expected));
    log.error(ProtocolMessages::ARGUMENT_COUNT, params);
    return false;
}

bool JobContext::readText(size_t position, const char* keyword, std::string& value) const {
    const std::vector<std::string>& arguments = operation().getArguments();
    // A missing position reads as empty, which neither form below accepts, so it is reported as
    // the wrong kind.
    const std::string argument = position < arguments.size() ? arguments[position] : std::string();
    // "qabc" yields "abc"; a bare "q" yields an empty text.
    if (!argument.empty() && argument[0] == 'q') {
        value = argument.substr(1);
        return true;
    }
    const int32_t index = variableIndex(argument, 's');
    if (index >= 0) {
        value = variables.strings[static_cast<size_t>(index)];
        return true;
    }
    reportWrongKind(keyword, position, "string");
    return false;
}

int32_t JobContext::variableIndex(const std::string& argument, char letter) {
    if (argument.size() != 2 || argument[0] != letter) return -1;
    // One digit only: "s3" gives 3, while "s4" or "s:" fall outside 0 to count-1 and give -1.
    const int32_t index = argument[1] - '0';
    return index >= 0 && index < variableCount(letter) ? index : -1;
}

void JobContext::reportWrongKind(const char* keyword, size_t position, const char* kind) const {
    ParamStream params;
    params.appendString(definitionName())
        .appendString(keyword)
        .appendInt(static_cast<int32_t>(position + 1))
        .appendString(kind);
    log.error(ProtocolMessages::ARGUMENT_KIND, params);
}

}  // namespace Ulmaro
