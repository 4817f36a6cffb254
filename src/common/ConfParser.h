#pragma once

#include <cstdint>
#include <string>

#include "common/ConfSearcher.h"
#include "common/Tokenizer.h"

namespace Ulmaro {

class DOMNode;

// Reads a text of the configuration language into a tree of DOMNodes.
// An entry is: name "(" [type] ")" "=" value "{" entries "}". Blank runs and
// line feeds between tokens mean nothing; there are no comments in this
// grammar (a comment where a name is expected is a name). A "}" at the top
// ends the parse; at the end of the text open blocks count as closed and an
// entry cut off before its "{" is dropped. Nesting depth is bounded only by
// memory: the parse keeps its open blocks on the heap.
class ConfParser {
public:
    // The text is not copied and must outlive the parser.
    explicit ConfParser(const std::string& text);
    ConfParser(std::string&& text) = delete;
    ConfParser(const ConfParser&) = delete;
    ConfParser& operator=(const ConfParser&) = delete;

    // Appends the text's top-level entries to root. At the first syntax error
    // it throws ConfigException CF_CONF, whose extra text says what was
    // expected and in which line; root keeps the entries completed before.
    void parseInto(DOMNode& root);

    // The line where the last token read ends (after an error: the offending token).
    int32_t getLine() const { return tokenizer_.getLine(); }

private:
    bool nextGrammarToken(Token& token);
    [[noreturn]] void fail(const char* expected) const;

    ConfSearcher searcher_;
    Tokenizer tokenizer_;
};

}  // namespace Ulmaro
