/*
 * Turns job-definition text into CronJob objects, one for each block of a name and braces, each
 * holding the JobOperations built from its lines. A local TokenStream filters the tokenizer's
 * output into valid and meaningful tokens and reports the line of the last one. parse walks that
 * stream at three levels: definition names, lines inside the braces, and arguments on a line.
 * Function and variable names are looked up in JobOperation's tables. Problems are gathered as
 * SyntaxIssues; a missing "{" or an unknown argument ends the parse and marks it incomplete, while
 * an unknown function or an unclosed block is only noted.
 */
#include "cron/JobDefinitionParser.h"

#include <algorithm>
#include <utility>

#include "common/ConfSearcher.h"
#include "common/StringUtils.h"
#include "common/Token.h"
#include "common/Tokenizer.h"
#include "logger/CronMessages.h"

namespace Ulmaro {

namespace {

// The tokens of the text with the line each starts on.
class TokenStream {
public:
    explicit TokenStream(const std::string& text) : tokenizer_(text, &searcher_) {}

    // The next token, valid or not; false at the end.
    bool next(Token& token) { return tokenizer_.getNextToken(token); }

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

    // The line where the last token started.
    int32_t line() const { return tokenizer_.getTokenLine(); }

    // Only the first byte is looked at, so a comment token of any length counts, and a line end is
    // any token whose text begins with a newline.
    static bool isLineEndOrComment(const std::string& text) { return text[0] == '\n' || text[0] == '#'; }

private:
    // Must stay declared before tokenizer_: members are built in declaration order, and the
    // constructor hands the tokenizer this searcher's address.
    ConfSearcher searcher_;
    Tokenizer tokenizer_;
};

}  // namespace

JobDefinitionParser::JobDefinitionParser(const SmartPointer<LoggerUnit>& unit) : unit_(unit) {}

// Escapes are kept as they stand, not undone: for the token "a\"b" the backslash skips the inner
// quote and the result is q followed by a\"b. For the unclosed "abc it is qabc, and an empty token
// gives just q.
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
    bool quoteUnclosed = false;
    // Each issue takes the line of the token read last, so it must be made before reading on.
    const auto note = [&](const std::string& what) { result.issues.push_back(SyntaxIssue{tokens.line(), what}); };
    // Marks the result incomplete. Every caller returns right after, so definitions already pushed
    // stay and the one being read is dropped.
    const auto stop = [&](int32_t message) {
        result.complete = false;
        result.stopMessage = message;
        result.stopLine = tokens.line();
        if (log != nullptr) {
            log->debug(1, "Cron: Reading the job definitions file \"%s\" stopped at line %i.",
                       ParamStream().appendString(fileName).appendInt(tokens.line()));
        }
    };

    // Each pass reads one block; the first meaningful token is taken as the name, whatever its
    // text.
    while (tokens.nextMeaningful(token)) {
        CronJob definition(token.getText());
        const int32_t nameLine = tokens.line();
        if (log != nullptr) log->debug(3, "Cron: Got job definition \"%s\".", ParamStream().appendString(token.getText()));
        // A name at the end of the text is no definition.
        if (!tokens.nextMeaningful(token)) {
            note("the definition " + quoted(definition.getName()) + " is cut off by the end of the file");
            // The name is dropped, but the result stays complete.
            break;
        }
        // Anything but "{" here ends the whole parse, not just this block.
        if (token.getText() != "{") {
            note("expected '{' after the definition name " + quoted(definition.getName()) + ", found " +
                 quoted(token.getText()));
            if (log != nullptr) {
                log->error(CronMessages::NO_OPENING_BRACE,
                           ParamStream().appendString(fileName).appendInt(tokens.line()));
            }
            stop(CronMessages::NO_OPENING_BRACE);
            return result;
        }
        bool closed = false;
        // Lines up to "}" or the end of the text.
        while (tokens.nextMeaningful(token)) {
            // "}" is recognized only where a function name is expected, at the start of a line;
            // after arguments on the same line it would be read as an argument.
            if (token.getText() == "}") {
                closed = true;
                break;
            }
            // The lookup is exact and case-sensitive, so "Run" counts as unknown.
            const int32_t code = JobOperation::functionCode(token.getText());
            if (code < 0) {
                note("unknown function " + quoted(token.getText()) + "; it is skipped");
                if (log != nullptr) {
                    log->error(
                        CronMessages::UNKNOWN_FUNCTION,
                        ParamStream().appendString(fileName).appendString(token.getText()).appendInt(tokens.line()));
                }
                // Its arguments go with it: taken for functions, each would be one more error.
                while (tokens.next(token) && token.getText() != "\n") {
                }
                continue;
            }
            if (log != nullptr) log->debug(5, "Cron: Got function \"%s\".", ParamStream().appendString(token.getText()));
            JobOperation operation(code);
            // Raw next is used here, not nextValid, so the "\n" token that ends the line is seen;
            // invalid tokens and comments are skipped inside the loop instead.
            while (tokens.next(token) && token.getText() != "\n") {
                const std::string& argument = token.getText();
                if (!token.isValid() || argument[0] == '#' || argument == "," || argument == "=" || argument == "then") {
                    continue;
                }
                if (argument[0] == '"') {
                    // An unclosed quote is still added as an argument holding the rest of its
                    // token. The flag keeps the later "never closed" issue from reporting the same
                    // problem again.
                    if (ConfSearcher::isUnclosedQuote(argument)) {
                        quoteUnclosed = true;
                        note("the quote \" opened here is never closed: the rest of the file is one argument");
                    }
                    operation.addArgument(quotedArgument(argument));
                    continue;
                }
                const std::string variable = JobOperation::variableCode(argument);
                // Anything unquoted must be one of the variable names, e.g. int2 becomes i1; a
                // bare number or any other word stops the parse.
                if (variable.empty()) {
                    note("invalid argument " + quoted(argument) + "; reading stops here");
                    if (log != nullptr) {
                        log->error(
                            CronMessages::BAD_ARGUMENT,
                            ParamStream().appendString(fileName).appendString(argument).appendInt(tokens.line()));
                    }
                    stop(CronMessages::BAD_ARGUMENT);
                    return result;
                }
                operation.addArgument(variable);
            }
            definition.addOperation(std::move(operation));
        }
        // An unclosed quote took the "}" with it: that is told already.
        if (!closed && !quoteUnclosed) {
            // Reported at the name's line rather than at the last token's line, since the block
            // ran out at the end of the text.
            result.issues.push_back(SyntaxIssue{nameLine, "the definition " + quoted(definition.getName()) +
                                                            " is never closed: a '}' is missing"});
        }
        if (log != nullptr) {
            log->debug(3, "Cron: Added job definition \"%s\".", ParamStream().appendString(definition.getName()));
        }
        // A block left open by the end of the text is still added, with the operations read so
        // far.
        result.definitions.push_back(std::move(definition));
    }
    if (log != nullptr) log->debug(3, "Cron: Finished parsing job definitions.");
    return result;
}

}  // namespace Ulmaro
