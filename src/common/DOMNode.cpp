#include "common/DOMNode.h"

namespace Ulmaro {

DOMNode::DOMNode(const std::string& name) : name_(name) {}

DOMNode::~DOMNode() {
    // Splice every descendant into one sibling chain and free the chain link
    // by link; each freed node has no links left, so nothing recurses.
    std::unique_ptr<DOMNode> chain = std::move(nextSibling_);
    if (firstChild_) {
        lastChild_->nextSibling_ = std::move(chain);
        chain = std::move(firstChild_);
    }
    while (chain) {
        std::unique_ptr<DOMNode> node = std::move(chain);
        chain = std::move(node->nextSibling_);
        if (node->firstChild_) {
            node->lastChild_->nextSibling_ = std::move(chain);
            chain = std::move(node->firstChild_);
        }
    }
}

void DOMNode::setValue(const std::string& text) {
    std::string value;
    value.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        value += text[i];
        if (text[i] == '\\') ++i;
    }
    value_ = std::move(value);
}

void DOMNode::addChild(std::unique_ptr<DOMNode> node) {
    if (!node) return;
    // A free node has no siblings: those are only ever made here.
    DOMNode* added = node.get();
    if (lastChild_ == nullptr) {
        firstChild_ = std::move(node);
    } else {
        lastChild_->nextSibling_ = std::move(node);
    }
    lastChild_ = added;
}

}  // namespace Ulmaro
