// Feeds arbitrary bytes to the configuration language: the tokenizer must
// cover every byte exactly once, and the parser must either build a tree or
// throw a ConfigException, never crash, hang or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/ConfParser.h"
#include "common/ConfSearcher.h"
#include "common/ConfigException.h"
#include "common/DOMNode.h"
#include "common/Token.h"
#include "common/Tokenizer.h"

namespace {

void checkTokensCoverText(const std::string& text) {
    Ulmaro::ConfSearcher searcher;
    Ulmaro::Tokenizer tokenizer(text, &searcher);
    Ulmaro::Token token;
    std::string joined;
    while (tokenizer.getNextToken(token)) {
        if (token.getText().empty()) std::abort();
        joined += token.getText();
    }
    if (joined != text) std::abort();
}

// Walks the whole tree (without recursion): every entry has a name, and no
// text in it is longer than the input it came from.
void checkTree(const Ulmaro::DOMNode& root, size_t inputSize) {
    std::vector<const Ulmaro::DOMNode*> pending;
    if (root.getFirstChild() != nullptr) pending.push_back(root.getFirstChild());
    while (!pending.empty()) {
        const Ulmaro::DOMNode* node = pending.back();
        pending.pop_back();
        if (node->getName().empty() || node->getName().size() > inputSize || node->getType().size() > inputSize ||
            node->getValue().size() > inputSize) {
            std::abort();
        }
        if (node->getNextSibling() != nullptr) pending.push_back(node->getNextSibling());
        if (node->getFirstChild() != nullptr) pending.push_back(node->getFirstChild());
    }
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkTokensCoverText(text);
    Ulmaro::DOMNode root("Root");
    Ulmaro::ConfParser parser(text);
    try {
        parser.parseInto(root);
    } catch (const Ulmaro::ConfigException& e) {
        if (e.getExtraText().empty() || parser.getLine() < 1) std::abort();
    }
    checkTree(root, size);
    return 0;
}
