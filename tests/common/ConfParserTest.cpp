#include "common/ConfParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ConfigException.h"
#include "common/DOMNode.h"
#include "support/PrintSyntaxIssue.h"
#include "support/SmallStack.h"

namespace {

using Ulmaro::ConfigException;
using Ulmaro::ConfParser;
using Ulmaro::DOMNode;

// The children of a node as "name(type)=[value]{children}", separated by ";".
std::string dump(const DOMNode& node) {
    std::string out;
    for (const DOMNode* child = node.getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (!out.empty()) out += ";";
        out += child->getName() + "(" + child->getType() + ")=[" + child->getValue() + "]{" + dump(*child) + "}";
    }
    return out;
}

std::string parse(const std::string& text) {
    DOMNode root("Root");
    ConfParser parser(text);
    parser.parseInto(root);
    return dump(root);
}

struct TreeCase {
    std::string text;
    std::string tree;
};

TEST(ConfParserTest, BuildsTheTreeOfAText) {
    const std::vector<TreeCase> cases = {
        {"", ""},
        {"   \n\n\t", ""},
        // Nesting: keys are made of the names from the top down.
        {"protocol() = \"\" {\n"
         "  network() = \"\" {\n"
         "    server-port(NetworkPort) = 4711 { }\n"
         "  }\n"
         "}\n",
         "protocol()=[]{network()=[]{server-port(NetworkPort)=[4711]{}}}"},
        // Types are stored as written; a missing type marks a pure group.
        {"a(String) = x {} b() = y {} c(\"Bool\") = true {}",
         "a(String)=[x]{};b()=[y]{};c(\"Bool\")=[true]{}"},
        {"a(String)=x{}b(Integer)=42{}", "a(String)=[x]{};b(Integer)=[42]{}"},
        // One pair of matching quotes leaves the value; names keep theirs.
        {"\"quoted name\"(String) = \"hello world\" {}", "\"quoted name\"(String)=[hello world]{}"},
        {"a(String) = 'single' {}", "a(String)=[single]{}"},
        {"a(String) = \"\" {} b(String) = '' {}", "a(String)=[]{};b(String)=[]{}"},
        {"a(String) = \"'inner'\" {}", "a(String)=['inner']{}"},
        // Backslash escapes: a doubled one stays single, a lone one eats the next byte.
        {"dir(DirName) = \"C:\\\\Ulmaro\" {}", "dir(DirName)=[C:\\Ulmaro]{}"},
        {"dir(DirName) = \"C:\\Ulmaro\" {}", "dir(DirName)=[C:\\lmaro]{}"},
        {"a(String) = \"say \\\"hi\\\" now\" {}", "a(String)=[say \\hi\\ now]{}"},
        // A value is any single token, delimiters and comments included.
        {"a(String) = { {}", "a(String)=[{]{}"},
        {"a(String) = = {}", "a(String)=[=]{}"},
        {"a(String) = #note\n {}", "a(String)=[#note]{}"},
        {"a(x) = /*c*/ {}", "a(x)=[/*c*/]{}"},
        // A type is any single token but ")".
        {"a(=) = v {}", "a(=)=[v]{}"},
        // Bytes from 0x80 separate words outside quotes only.
        {"a(String) = \"caf\xE9 au lait\" {}", "a(String)=[caf\xE9 au lait]{}"},
        {"a(String) = caf\xE9 {}", "a(String)=[caf]{}"},
        // Windows line ends.
        {"a(String) = x {}\r\nb(String) = y {\r\n}\r\n", "a(String)=[x]{};b(String)=[y]{}"},
        // Two entries of one name are both kept, in file order.
        {"a(String) = 1 {} a(String) = 2 {}", "a(String)=[1]{};a(String)=[2]{}"},
        // A "}" at the top ends the parse; the rest is not read.
        {"a() = x {} } b() = y {} (((", "a()=[x]{}"},
        // The end of the text closes open blocks and drops an unfinished entry.
        {"a() = x { b() = y { c() = z {}", "a()=[x]{b()=[y]{c()=[z]{}}}"},
        {"a() = x {} b(String) = y", "a()=[x]{}"},
        {"a() = x { b(String) = y", "a()=[x]{}"},
        {"a() = x { b(", "a()=[x]{}"},
        {"a(String", ""},
        // An unclosed comment or quote swallows the rest of the text.
        {"a() = x {} /* b() = y {}", "a()=[x]{}"},
        {"a(String) = \"open {} b() = y {}", ""},
    };
    for (const TreeCase& c : cases) {
        try {
            EXPECT_EQ(parse(c.text), c.tree) << c.text;
        } catch (const ConfigException& e) {
            ADD_FAILURE() << c.text << ": " << e.getFullText();
        }
    }
}

struct ErrorCase {
    std::string text;
    std::string extraText;
    int32_t line;
    std::string tree;
};

TEST(ConfParserTest, ReportsWhatWasExpectedAndWhere) {
    const std::vector<ErrorCase> cases = {
        {"a(String) = x {}\nb String) = y {}", "Missing '(' in line 2.", 2, "a(String)=[x]{}"},
        {"a(String x) = y {}", "Missing ')' in line 1.", 1, ""},
        {"a(String) x {}", "Missing '=' in line 1.", 1, ""},
        {"a(String) = x y {}", "Missing '{' in line 1.", 1, ""},
        // The grammar has no comments: one where a name belongs is a name.
        {"# settings\na() = x {}", "Missing '(' in line 2.", 2, ""},
        {"na\xE9me(String) = x {}", "Missing '(' in line 1.", 1, ""},
        // An error inside a block drops the entries still open around it.
        {"top() = t {}\n"
         "a() = x {\n"
         "  b() = y {}\n"
         "  c(String = z {}\n"
         "}\n",
         "Missing ')' in line 4.", 4, "top()=[t]{}"},
        {"a(String) = x {}\n\n\n\n  b(String) = \"multi\nline\" y {}", "Missing '{' in line 6.", 6,
         "a(String)=[x]{}"},
    };
    for (const ErrorCase& c : cases) {
        DOMNode root("Root");
        ConfParser parser(c.text);
        try {
            parser.parseInto(root);
            ADD_FAILURE() << "no error for: " << c.text;
        } catch (const ConfigException& e) {
            EXPECT_EQ(e.getCode(), ConfigException::CF_CONF) << c.text;
            EXPECT_EQ(e.getExtraText(), c.extraText) << c.text;
            EXPECT_EQ(parser.getLine(), c.line) << c.text;
        }
        EXPECT_EQ(dump(root), c.tree) << c.text;
    }
}

// What the lenient rules let pass is still told, with its line; a text right
// as written has nothing to tell.
TEST(ConfParserTest, TellsWhatTheLenientRulesLetPass) {
    struct IssueCase {
        std::string text;
        std::vector<Ulmaro::SyntaxIssue> issues;
    };
    const std::vector<IssueCase> cases = {
        {"a() = x {\n  b(String) = \"y\" {}\n}\n", {}},
        {"a() = x {\n  b(String) = \"y\" {}\n",
         {{1, "the block of \"a\" is never closed: a '}' is missing"}}},
        {"a() = x {\n  b() = y {\n  c() = z {}\n",
         {{2, "the block of \"b\" is never closed: a '}' is missing (2 blocks are open at the end of the file)"}}},
        // The block whose "}" an outer one's took: its name stands right of that "}".
        {"a() = x {\n  b() = y {\n    c() = z {}\n  d() = w {\n  }\n}\n",
         {{2, "the block of \"b\" is never closed: a '}' is missing"}}},
        {"a() = x {\n  b() = y { c() = z {}\n}\n", {{2, "the block of \"b\" is never closed: a '}' is missing"}}},
        // Without indentation to go by: the last opened.
        {"a() = x {\nb() = y {\nc() = z {}\n}\n", {{1, "the block of \"a\" is never closed: a '}' is missing"}}},
        {"a() = x {\n  b() = y {}\n  c() = z {\n",
         {{3, "the block of \"c\" is never closed: a '}' is missing (2 blocks are open at the end of the file)"}}},
        {"a() = x {}\nb(String) = y", {{2, "the entry \"b\" is cut off by the end of the file"}}},
        {"a() = x {}\n}\nb() = y {}", {{2, "'}' closes no entry; the rest of the file is not read"}}},
        // Everything after an unclosed quote is its consequence: told once.
        {"a() = x {\n  b(String) = \"open {}\n  c() = y {}\n}\n",
         {{2, "the quote \" opened here is never closed: the rest of the file is one token"}}},
        {"a(String) = 'it\\'s' {}", {}},
        {"a(String) = x {}\nb String) = y {}", {{2, "expected '(' after the name \"b\", found \"String\""}}},
        {"a(String) = x y {}", {{1, "expected '{' after the value of \"a\", found \"y\""}}},
    };
    for (const IssueCase& c : cases) {
        DOMNode root("Root");
        ConfParser parser(c.text);
        try {
            parser.parseInto(root);
        } catch (const ConfigException&) {
            // The issue list says it as well.
        }
        EXPECT_EQ(parser.issues(), c.issues) << c.text;
    }
}

TEST(ConfParserTest, EveryEntryKnowsTheLineOfItsName) {
    const std::string text = "a() = x {\n\n  b(String) = \"two\nlines\" {}\n  c(Integer) = 1 {}\n}\n";
    DOMNode root("Root");
    ConfParser parser(text);
    parser.parseInto(root);
    const DOMNode* a = root.getFirstChild();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getLine(), 1);
    ASSERT_NE(a->getFirstChild(), nullptr);
    EXPECT_EQ(a->getFirstChild()->getLine(), 3);
    ASSERT_NE(a->getFirstChild()->getNextSibling(), nullptr);
    EXPECT_EQ(a->getFirstChild()->getNextSibling()->getLine(), 5);
}

TEST(ConfParserTest, AppendsToTheEntriesAlreadyThere) {
    DOMNode root("Root");
    root.addChild(std::make_unique<DOMNode>("old"));
    const std::string text = "new() = x {}";
    ConfParser parser(text);
    parser.parseInto(root);
    EXPECT_EQ(dump(root), "old()=[]{};new()=[x]{}");
}

// Hostile input: nesting deeper than anything should walk, and very long
// lists, on a stack of a connection thread's size (a reconfiguration request
// reads the file on one).
TEST(ConfParserTest, RefusesNestingPastItsBoundAndReadsLongLists) {
    static constexpr size_t kBound = ConfParser::kMaxDepth;
    const auto repeated = [](const std::string& entry, size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i) text += entry;
        return text;
    };
    // The number of nodes along the link from the root's first child.
    const auto nodesAlong = [](const DOMNode& root, const DOMNode* (DOMNode::*link)() const) {
        size_t count = 0;
        for (const DOMNode* node = root.getFirstChild(); node != nullptr; node = (node->*link)()) ++count;
        return count;
    };
    EXPECT_TRUE(UlmaroTest::runOnConnectionStack([&] {
        DOMNode deepest("Root");
        const std::string deepestText = repeated("a()=x{", kBound);
        ConfParser(deepestText).parseInto(deepest);
        EXPECT_EQ(nodesAlong(deepest, &DOMNode::getFirstChild), kBound);

        // One level too deep, on the next line; and far too deep, where the
        // first level too many stands.
        struct Case {
            size_t depth;
            int32_t line;
            const char* entry;
        };
        for (const Case& c : {Case{kBound + 1, 2, "b"}, Case{100000, 1, "a"}}) {
            DOMNode root("Root");
            const std::string text = repeated("a()=x{", c.depth - 1) + "\nb()=y{";
            ConfParser parser(text);
            try {
                parser.parseInto(root);
                ADD_FAILURE() << "no error at depth " << c.depth;
            } catch (const ConfigException& e) {
                EXPECT_EQ(e.getCode(), ConfigException::CF_CONF) << c.depth;
                EXPECT_EQ(e.getExtraText(), "Blocks nested more than 64 deep in line " + std::to_string(c.line) + ".")
                    << c.depth;
            }
            const std::vector<Ulmaro::SyntaxIssue> issues = {
                {c.line, "the block of \"" + std::string(c.entry) + "\" opens more than 64 blocks deep"}};
            EXPECT_EQ(parser.issues(), issues) << c.depth;
            EXPECT_EQ(root.getFirstChild(), nullptr) << "no block was closed";
        }

        DOMNode wide("Root");
        const std::string wideText = repeated("e(Integer)=1{}\n", 20000);
        ConfParser(wideText).parseInto(wide);
        EXPECT_EQ(nodesAlong(wide, &DOMNode::getNextSibling), 20000u);
    }));
}

}  // namespace
