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

}  // namespace

ConfParser::ConfParser(const std::string& text) : tokenizer_(text, &searcher_) {}

bool ConfParser::nextGrammarToken(Token& token) {
    while (tokenizer_.getNextToken(token)) {
        if (token.isValid() && token.getText() != "\n") return true;
    }
    return false;
}

void ConfParser::fail(const char* expected) const {
    ULMARO_THROW(ConfigException, ConfigException::CF_CONF,
                 std::string("Missing '") + expected + "' in line " + std::to_string(getLine()) + ".");
}

void ConfParser::parseInto(DOMNode& root) {
    // Entries whose block is being read, outermost first; each joins its
    // parent only when its block is closed.
    std::vector<std::unique_ptr<DOMNode>> open;
    std::unique_ptr<DOMNode> entry;
    Expect expect = Expect::Name;
    Token token;
    auto parent = [&]() -> DOMNode& { return open.empty() ? root : *open.back(); };
    auto closeBlock = [&]() {
        std::unique_ptr<DOMNode> done = std::move(open.back());
        open.pop_back();
        parent().addChild(std::move(done));
    };

    while (nextGrammarToken(token)) {
        const std::string& text = token.getText();
        switch (expect) {
            case Expect::Name:
                if (text == "}") {
                    if (open.empty()) return;  // the rest of the text is not read
                    closeBlock();
                    break;
                }
                try {
                    entry = std::make_unique<DOMNode>(text);
                } catch (const std::bad_alloc&) {
                    ULMARO_THROW(ConfigException, ConfigException::CF_MEM, "");
                }
                expect = Expect::OpenParen;
                break;
            case Expect::OpenParen:
                if (text != "(") fail("(");
                expect = Expect::Type;
                break;
            case Expect::Type:
                if (text == ")") {
                    expect = Expect::Equals;
                } else {
                    entry->setType(text);
                    expect = Expect::CloseParen;
                }
                break;
            case Expect::CloseParen:
                if (text != ")") fail(")");
                expect = Expect::Equals;
                break;
            case Expect::Equals:
                if (text != "=") fail("=");
                expect = Expect::Value;
                break;
            case Expect::Value: {
                const std::string value = stripQuotesCopy(text);
                if (!value.empty()) entry->setValue(value);
                expect = Expect::OpenBrace;
                break;
            }
            case Expect::OpenBrace:
                if (text != "{") fail("{");
                open.push_back(std::move(entry));
                expect = Expect::Name;
                break;
        }
    }
    while (!open.empty()) closeBlock();
}

}  // namespace Ulmaro
