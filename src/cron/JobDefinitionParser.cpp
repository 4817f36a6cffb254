#include "cron/JobDefinitionParser.h"

#include <algorithm>
#include <utility>

#include "common/ConfSearcher.h"
#include "common/Token.h"
#include "common/Tokenizer.h"

namespace Ulmaro {

namespace {

// The tokens of the text with the line each starts on. Counts the line
// feeds of every token taken (a quoted token or a comment may span lines)
// instead of rescanning the text for each message.
class TokenStream {
public:
    explicit TokenStream(const std::string& text) : tokenizer_(text, &searcher_) {}

    // The next token, valid or not; false at the end.
    bool next(Token& token) {
        if (!tokenizer_.getNextToken(token)) return false;
        tokenLine_ = nextLine_;
        nextLine_ += static_cast<int32_t>(std::count(token.getText().begin(), token.getText().end(), '\n'));
        return true;
    }

    // The next valid token; false at the end.
    bool nextValid(Token& token) {
        while (next(token)) {
            if (token.isValid()) return true;
        }
        return false;
    }

    // The next valid token that is neither a line end nor a comment.
    bool nextMeaningful(Token& token) {
        while (nextValid(token)) {
            if (!isLineEndOrComment(token.getText())) return true;
        }
        return false;
    }

    int32_t line() const { return tokenLine_; }

    static bool isLineEndOrComment(const std::string& text) { return text[0] == '\n' || text[0] == '#'; }

private:
    ConfSearcher searcher_;
    Tokenizer tokenizer_;
    int32_t tokenLine_ = 1;
    int32_t nextLine_ = 1;
};

}  // namespace

JobDefinitionParser::JobDefinitionParser(const SmartPointer<LoggerUnit>& unit) : unit_(unit) {}

std::string JobDefinitionParser::quotedArgument(const std::string& token) {
    // The closing quote is found as the tokenizer found it: a backslash makes
    // the next byte ordinary.
    for (size_t i = 1; i < token.size(); ++i) {
        if (token[i] == '\\') {
            ++i;
        } else if (token[i] == '"') {
            return "q" + token.substr(1, i - 1);
        }
    }
    return "q" + token.substr(std::min<size_t>(1, token.size()));
}

JobDefinitionParser::Result JobDefinitionParser::parse(const std::string& text, const std::string& fileName) {
    LoggerUnit* log = unit_.get();
    if (log != nullptr) log->debug(3, "Cron: Now parsing job definitions...");
    Result result;
    TokenStream tokens(text);
    Token token;
    const auto stop = [&](int32_t message) {
        result.complete = false;
        result.stopMessage = message;
        result.stopLine = tokens.line();
        if (log != nullptr) {
            log->debug(1, "Cron: Reading the job definitions file \"%s\" stopped at line %i.",
                       ParamStream().appendString(fileName).appendInt(tokens.line()));
        }
    };

    while (tokens.nextMeaningful(token)) {
        CronJob definition(token.getText());
        if (log != nullptr) log->debug(3, "Cron: Got job definition \"%s\".", ParamStream().appendString(token.getText()));
        // A name at the end of the text is no definition.
        if (!tokens.nextMeaningful(token)) break;
        if (token.getText() != "{") {
            if (log != nullptr) {
                log->error(MSG_NO_OPENING_BRACE, ParamStream().appendString(fileName).appendInt(tokens.line()));
            }
            stop(MSG_NO_OPENING_BRACE);
            return result;
        }
        // Lines up to "}" or the end of the text.
        while (tokens.nextMeaningful(token) && token.getText() != "}") {
            const int32_t code = JobOperation::functionCode(token.getText());
            if (code < 0) {
                // The rest of the line is looked up token by token in turn.
                if (log != nullptr) {
                    log->error(MSG_UNKNOWN_FUNCTION,
                               ParamStream().appendString(fileName).appendString(token.getText()).appendInt(tokens.line()));
                }
                continue;
            }
            if (log != nullptr) log->debug(5, "Cron: Got function \"%s\".", ParamStream().appendString(token.getText()));
            JobOperation operation(code);
            while (tokens.next(token) && token.getText() != "\n") {
                const std::string& argument = token.getText();
                if (!token.isValid() || argument[0] == '#' || argument == "," || argument == "=" || argument == "then") {
                    continue;
                }
                if (argument[0] == '"') {
                    operation.addArgument(quotedArgument(argument));
                    continue;
                }
                const std::string variable = JobOperation::variableCode(argument);
                if (variable.empty()) {
                    if (log != nullptr) {
                        log->error(MSG_BAD_ARGUMENT,
                                   ParamStream().appendString(fileName).appendString(argument).appendInt(tokens.line()));
                    }
                    stop(MSG_BAD_ARGUMENT);
                    return result;
                }
                operation.addArgument(variable);
            }
            definition.addOperation(std::move(operation));
        }
        if (log != nullptr) {
            log->debug(3, "Cron: Added job definition \"%s\".", ParamStream().appendString(definition.getName()));
        }
        result.definitions.push_back(std::move(definition));
    }
    if (log != nullptr) log->debug(3, "Cron: Finished parsing job definitions.");
    return result;
}

}  // namespace Ulmaro
