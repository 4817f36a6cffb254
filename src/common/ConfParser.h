#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ConfSearcher.h"
#include "common/SyntaxIssue.h"
#include "common/Tokenizer.h"

namespace Ulmaro {

class DOMNode;

// Reads a text of the configuration language into a tree of DOMNodes.
// An entry is: name "(" [type] ")" "=" value "{" entries "}". Blank runs and
// line feeds between tokens mean nothing; there are no comments in this
// grammar (a comment where a name is expected is a name). A "}" at the top
// ends the parse; at the end of the text open blocks count as closed and an
// entry cut off before its "{" is dropped. The parse keeps its open blocks
// on the heap, and no more than kMaxDepth of them: whatever walks the tree
// later need not fear its depth.
class ConfParser {
public:
    // Blocks open at once; a real configuration uses a handful.
    static constexpr size_t kMaxDepth = 64;

    // The text is not copied and must outlive the parser.
    explicit ConfParser(const std::string& text);
    ConfParser(std::string&& text) = delete;
    ConfParser(const ConfParser&) = delete;
    ConfParser& operator=(const ConfParser&) = delete;

    // Appends the text's top-level entries to root. At the first syntax error,
    // or a block that opens more than kMaxDepth deep, it throws
    // ConfigException CF_CONF, whose extra text says what was expected and in
    // which line; root keeps the entries completed before.
    // Every entry keeps the line of its name.
    // A block left open at the end is told at the block that most likely
    // lost its "}": the first whose "}" stands left of its name's line (the
    // "}" was meant for a block around it), else the last opened.
    void parseInto(DOMNode& root);

    // The line where the last token read ends (after an error: the offending token).
    int32_t getLine() const { return tokenizer_.getLine(); }

    // What the parse found wrong, in file order: the error that stopped it,
    // and what the lenient rules above let pass (an unclosed quote or block,
    // an entry cut off by the end, a "}" that closes nothing). Empty for a
    // text that is right as written.
    const std::vector<SyntaxIssue>& issues() const { return issues_; }

private:
    bool nextGrammarToken(Token& token);
    void note(int32_t line, const std::string& text);
    [[noreturn]] void fail(const char* expected, const std::string& after, const std::string& found);
    // The indentation of the last token read when it is the first of its line, else npos.
    size_t leadingIndent() const;

    const std::string& text_;
    ConfSearcher searcher_;
    Tokenizer tokenizer_;
    std::vector<SyntaxIssue> issues_;
};

}  // namespace Ulmaro
