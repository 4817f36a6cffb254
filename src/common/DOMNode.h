#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Ulmaro {

// One entry of a configuration tree: name and type as written, the value
// after quote removal and escape processing, its children in file order.
// A node owns its first child and its next sibling.
class DOMNode {
public:
    explicit DOMNode(const std::string& name);
    // Frees the whole subtree and the following siblings without recursing,
    // so neither deep nesting nor long lists can exhaust the stack.
    virtual ~DOMNode();
    DOMNode(const DOMNode&) = delete;
    DOMNode& operator=(const DOMNode&) = delete;

    const std::string& getName() const { return name_; }
    const std::string& getType() const { return type_; }
    const std::string& getValue() const { return value_; }
    const DOMNode* getFirstChild() const { return firstChild_.get(); }
    const DOMNode* getNextSibling() const { return nextSibling_.get(); }
    DOMNode* getFirstChild() { return firstChild_.get(); }
    DOMNode* getNextSibling() { return nextSibling_.get(); }

    // The line of the file where the entry's name stands; 0 when not known.
    int32_t getLine() const { return line_; }
    void setLine(int32_t line) { line_ = line; }

    void setType(const std::string& type) { type_ = type; }
    // Stores the text with a backslash and the byte after it made one
    // backslash (the byte after it is lost: "\\" gives "\", "\d" gives "\"),
    // as existing configuration files expect.
    void setValue(const std::string& text);
    // Appends the node as the last child.
    void addChild(std::unique_ptr<DOMNode> node);

private:
    std::string name_;
    std::string type_;
    std::string value_;
    int32_t line_ = 0;
    std::unique_ptr<DOMNode> firstChild_;
    std::unique_ptr<DOMNode> nextSibling_;
    DOMNode* lastChild_ = nullptr;
};

}  // namespace Ulmaro
