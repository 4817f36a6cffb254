/*
 * Parses configuration text into a DOMNode tree in a single loop driven by an Expect state, which
 * steps each entry through name, parenthesised optional type, "=", value and "{". Tokens come from
 * the tokenizer using the ConfSearcher lexer; line feeds and blank runs are skipped. A finished
 * block joins its parent only when it is closed, so the open stack owns every unfinished subtree.
 * Each problem is noted as a SyntaxIssue before any throw, so issues() still holds it when
 * parseInto leaves by exception.
 */
#include "common/ConfParser.h"

#include <memory>
#include <new>
#include <vector>

#include "common/ConfigException.h"
#include "common/DOMNode.h"
#include "common/StringUtils.h"

namespace Ulmaro {

namespace {

enum class Expect { Name, OpenParen, Type, CloseParen, Equals, Value, OpenBrace };

constexpr size_t kLongestShownToken = 40;

// A token as an issue shows it: quoted, on one line, long ones cut.
std::string shown(const std::string& token) {
    // Example: a 50-byte token is shown as its first 40 bytes plus "...". Line breaks become
    // visible escapes, so an issue stays on one line.
    std::string text = token.size() <= kLongestShownToken ? token : token.substr(0, kLongestShownToken) + "...";
    replaceAll(text, "\r", "\\r");
    replaceAll(text, "\n", "\\n");
    return quoted(text);
}

}  // namespace

ConfParser::ConfParser(const std::string& text) : text_(text), tokenizer_(text, &searcher_) {}

size_t ConfParser::leadingIndent() const {
    // Only the blanks before the token are looked at, so every byte is looked at once or twice.
    const size_t start = tokenizer_.getPreviousPosition();
    size_t at = start;
    while (at > 0 && (text_[at - 1] == ' ' || text_[at - 1] == '\t')) --at;
    // A non-blank byte before the blanks means the token is not first on its line. At the start of
    // the text or after a line feed, the blank count is the indentation: "\n    }" gives 4.
    if (at > 0 && text_[at - 1] != '\n') return std::string::npos;
    return start - at;
}

bool ConfParser::nextGrammarToken(Token& token) {
    while (tokenizer_.getNextToken(token)) {
        // Blank runs come back as invalid tokens. Comments come back valid, which is why a comment
        // where a name is expected becomes a name.
        if (token.isValid() && token.getText() != "\n") return true;
    }
    return false;
}

void ConfParser::note(int32_t line, const std::string& text) { issues_.push_back(SyntaxIssue{line, text}); }

void ConfParser::fail(const char* expected, const std::string& after, const std::string& found) {
    note(getLine(), std::string("expected '") + expected + "' " + after + ", found " + shown(found));
    ULMARO_THROW(ConfigException, ConfigException::CF_CONF,
                 std::string("Missing '") + expected + "' in line " + std::to_string(getLine()) + ".");
}

void ConfParser::parseInto(DOMNode& root) {
    // Entries whose block is being read, outermost first; each joins its
    // parent only when its block is closed.
    std::vector<std::unique_ptr<DOMNode>> open;
    // The indentation of each open entry's name, and of the entry being read.
    std::vector<size_t> openIndent;
    size_t entryIndent = std::string::npos;
    // The first block whose "}" stood left of its name: the one that lost its own.
    std::string strayName;
    int32_t strayLine = 0;
    std::unique_ptr<DOMNode> entry;
    Expect expect = Expect::Name;
    Token token;
    // After an unclosed quote everything else that is found is its consequence.
    bool quoteUnclosed = false;
    // These carry, from the Value step to the OpenBrace step, whether the quoted value spanned
    // lines and where it began.
    bool valueRunsOn = false;
    int32_t valueLine = 0;
    // The parent is the innermost open entry, or root at the top level.
    auto parent = [&]() -> DOMNode& { return open.empty() ? root : *open.back(); };
    auto closeBlock = [&]() {
        // The node is moved out before the pop, so the stack never drops it. It joins its parent
        // only now, so root holds only completed entries.
        std::unique_ptr<DOMNode> done = std::move(open.back());
        open.pop_back();
        openIndent.pop_back();
        parent().addChild(std::move(done));
    };
    auto name = [&]() { return shown(entry->getName()); };

    while (nextGrammarToken(token)) {
        const std::string& text = token.getText();
        // This is only noted; the token is still used in whatever role the current state expects.
        if (ConfSearcher::isUnclosedQuote(text)) {
            note(tokenizer_.getTokenLine(), std::string("the quote ") + text[0] +
                                                " opened here is never closed: the rest of the file is one token");
            quoteUnclosed = true;
        }
        switch (expect) {
            case Expect::Name:
                if (text == "}") {
                    if (open.empty()) {
                        note(tokenizer_.getTokenLine(), "'}' closes no entry; the rest of the file is not read");
                        // Returns without throwing: root keeps the completed entries and the rest
                        // of the text is ignored.
                        return;
                    }
                    const size_t indent = leadingIndent();
                    // Only the first stray "}" is recorded, and only when both it and the block's
                    // name begin their lines. Example: a name indented 4 closed by a "}" indented
                    // 0 suggests the brace was meant for an outer block.
                    if (strayName.empty() && indent != std::string::npos && openIndent.back() != std::string::npos &&
                        indent < openIndent.back()) {
                        strayName = open.back()->getName();
                        strayLine = open.back()->getLine();
                    }
                    closeBlock();
                    break;
                }
                try {
                    entry = std::make_unique<DOMNode>(text);
                } catch (const std::bad_alloc&) {
                    ULMARO_THROW(ConfigException, ConfigException::CF_MEM, "");
                }
                entry->setLine(tokenizer_.getTokenLine());
                entryIndent = leadingIndent();
                expect = Expect::OpenParen;
                break;
            case Expect::OpenParen:
                if (text != "(") fail("(", "after the name " + name(), text);
                expect = Expect::Type;
                break;
            case Expect::Type:
                // An empty "()" has no type and goes straight to Equals.
                if (text == ")") {
                    expect = Expect::Equals;
                } else {
                    entry->setType(text);
                    expect = Expect::CloseParen;
                }
                break;
            case Expect::CloseParen:
                if (text != ")") fail(")", "after the type of " + name(), text);
                expect = Expect::Equals;
                break;
            case Expect::Equals:
                if (text != "=") fail("=", "after the type of " + name(), text);
                expect = Expect::Value;
                break;
            case Expect::Value: {
                // A quoted value over several lines most often hides a quote left open.
                valueRunsOn = (text[0] == '"' || text[0] == '\'') && text.find('\n') != std::string::npos;
                valueLine = tokenizer_.getTokenLine();
                const std::string value = stripQuotesCopy(text);
                // When the unquoted value is empty, setValue is not called and the entry keeps its
                // default value.
                if (!value.empty()) entry->setValue(value);
                expect = Expect::OpenBrace;
                break;
            }
            case Expect::OpenBrace:
                if (text != "{" && valueRunsOn) {
                    note(valueLine, std::string("the quote opened here runs on to line ") +
                                        std::to_string(tokenizer_.getTokenLine()) + ": is it closed where it should be?");
                }
                if (text != "{") fail("{", "after the value of " + name(), text);
                // Checked before the push, so no more than kMaxDepth blocks are ever open.
                if (open.size() >= kMaxDepth) {
                    note(tokenizer_.getTokenLine(), "the block of " + name() + " opens more than " +
                                                        std::to_string(kMaxDepth) + " blocks deep");
                    ULMARO_THROW(ConfigException, ConfigException::CF_CONF,
                                 "Blocks nested more than " + std::to_string(kMaxDepth) + " deep in line " +
                                     std::to_string(getLine()) + ".");
                }
                // Reserving first means the openIndent push below cannot allocate after open has
                // grown, so the two stacks stay the same length.
                openIndent.reserve(open.size() + 1);
                open.push_back(std::move(entry));
                openIndent.push_back(entryIndent);
                expect = Expect::Name;
                break;
        }
    }
    // After an unclosed quote, a cut-off entry or open blocks only follow from it, so they are not
    // noted again.
    if (!quoteUnclosed) {
        if (expect != Expect::Name) {
            // entry is non-null here, since expect leaves Name only once an entry has been made.
            note(entry->getLine(), "the entry " + name() + " is cut off by the end of the file");
        }
        if (!open.empty()) {
            // A recorded stray block is named in place of the innermost one, because it is the
            // likelier one to have lost its "}".
            const bool stray = !strayName.empty();
            std::string text = "the block of " + shown(stray ? strayName : open.back()->getName()) +
                               " is never closed: a '}' is missing";
            if (open.size() > 1) text += " (" + std::to_string(open.size()) + " blocks are open at the end of the file)";
            note(stray ? strayLine : open.back()->getLine(), text);
        }
    }
    while (!open.empty()) closeBlock();
}

}  // namespace Ulmaro
