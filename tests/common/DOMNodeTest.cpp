/*
 * Checks DOMNode, a named node with a type, a value, and children owned through unique_ptr and
 * walked through getFirstChild and getNextSibling. The tests cover setValue's backslash rule, the
 * name and type kept as written, children kept in the order added, and destruction of very wide
 * and very deep trees on a small stack.
 */
#include "common/DOMNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/SmallStack.h"

namespace {

using Ulmaro::DOMNode;

struct ValueCase {
    std::string written;
    std::string stored;
};

TEST(DOMNodeTest, BackslashSwallowsTheByteAfterIt) {
    // A backslash is kept and the byte after it is dropped. So "C:\\dir" written with two
    // backslashes stores one, "C:\dir" with one stores "C:\ir", and a trailing backslash has
    // nothing to drop and stays.
    const std::vector<ValueCase> cases = {
        {"plain", "plain"},
        {"C:\\\\dir", "C:\\dir"},
        {"C:\\dir", "C:\\ir"},
        {"say \\\"hi\\\"", "say \\hi\\"},
        {"\\\\\\\\server\\\\share", "\\\\server\\share"},
        {"ends\\", "ends\\"},
        {"", ""},
    };
    for (const ValueCase& c : cases) {
        DOMNode node("n");
        node.setValue(c.written);
        EXPECT_EQ(node.getValue(), c.stored) << c.written;
    }
}

TEST(DOMNodeTest, KeepsNameTypeAndChildOrder) {
    DOMNode root("Root");
    EXPECT_EQ(root.getName(), "Root");
    EXPECT_EQ(root.getType(), "");
    EXPECT_EQ(root.getValue(), "");
    EXPECT_EQ(root.getFirstChild(), nullptr);
    root.setType("\"String\"");
    EXPECT_EQ(root.getType(), "\"String\"") << "the type is stored as written";
    // addChild appends, so walking the siblings yields the names in the order they were added.
    for (const char* name : {"a", "b", "c"}) root.addChild(std::make_unique<DOMNode>(name));
    std::string order;
    for (const DOMNode* child = root.getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        order += child->getName();
    }
    EXPECT_EQ(order, "abc");
}

// Destroying long lists and deep nests must not recurse through the stack.
TEST(DOMNodeTest, DestroysDeepAndWideTreesWithoutRecursion) {
    // On a small stack a destructor that recursed per level or per sibling would overflow long before this.
    static constexpr int kCount = 20000;
    // Wide builds 20000 siblings under one node. Deep goes down 20000 levels, and every even level
    // also gets a sibling after its child, so destruction must follow both the child link and the
    // sibling link without a stack frame per node.
    EXPECT_TRUE(UlmaroTest::runOnSmallStack([] {
        auto wide = std::make_unique<DOMNode>("Root");
        for (int i = 0; i < kCount; ++i) wide->addChild(std::make_unique<DOMNode>("entry"));
        wide.reset();

        auto deep = std::make_unique<DOMNode>("Root");
        DOMNode* tip = deep.get();
        for (int i = 0; i < kCount; ++i) {
            auto child = std::make_unique<DOMNode>("level");
            DOMNode* next = child.get();
            tip->addChild(std::move(child));
            if (i % 2 == 0) tip->addChild(std::make_unique<DOMNode>("sibling"));
            tip = next;
        }
        deep.reset();
    }));
}

}  // namespace
