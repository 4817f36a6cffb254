/*
 * Builds configuration trees from text through ConfReader, compares two of them with
 * ConfigDiff::between and checks the one-line summary that ConfigDiff::text writes for the
 * changes. The first test covers changed values, a type change alone, added and removed keys,
 * identical trees and a null starting tree. The second gives text hand-made changes to show how
 * secrets are masked and how a limit cuts the list short.
 */
#include "server/ConfigDiff.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/DOMNode.h"
#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "logger/LoggerCentre.h"
#include "support/ConfText.h"

namespace {

using Ulmaro::ConfigDiff;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;

// A reader that holds the text as its tree.
std::unique_ptr<Ulmaro::ConfReader> treeOf(const std::string& text) {
    auto reader = std::make_unique<Ulmaro::ConfReader>(Ulmaro::SmartPointer<Ulmaro::LoggerCentre>());
    reader->buildTreeFromText("server.conf", text);
    // The reader is returned whole because callers reach the tree through getTree, so the reader
    // must stay alive while the tree is used.
    return reader;
}

TEST(ConfigDiffTest, NamesTheKeysThatChangedCameOrWent) {
    const auto before = treeOf(confGroup("protocol", confEntry("durability", "String", "batch") +
                                                         confEntry("min-free-space", "Integer", "1M") +
                                                         confEntry("save_incoming", "Bool", "false")) +
                               confEntry("root", "DirName", "/srv/"));
    // The second of two entries of a name is never read: its change is none.
    const auto after = treeOf(confGroup("protocol", confEntry("durability", "String", "file") +
                                                        confEntry("min-free-space", "String", "1M") +
                                                        confEntry("save_incoming", "Bool", "false") +
                                                        confEntry("save_incoming", "Bool", "true")) +
                              confEntry("root", "DirName", "/srv/") + confEntry("jobs", "FileName", "a.jobs"));
    // Only differences are listed: root and save_incoming match and are absent, while
    // min-free-space keeps the value 1M but changes type from Integer to String, so both types are
    // shown.
    const std::vector<ConfigDiff::Change> changes = ConfigDiff::between(before->getTree().get(), after->getTree().get());
    EXPECT_EQ(ConfigDiff::text(changes),
              "protocol.durability \"batch\" -> \"file\", protocol.min-free-space (Integer) \"1M\" -> (String) \"1M\", "
              "jobs added \"a.jobs\"");
    // Swapping the arguments turns the added key into a removed one and reverses each arrow.
    EXPECT_EQ(ConfigDiff::text(ConfigDiff::between(after->getTree().get(), before->getTree().get())),
              "protocol.durability \"file\" -> \"batch\", protocol.min-free-space (String) \"1M\" -> (Integer) \"1M\", "
              "jobs removed (was \"a.jobs\")");
    EXPECT_TRUE(ConfigDiff::between(before->getTree().get(), before->getTree().get()).empty());
    // From nothing, everything came.
    EXPECT_EQ(ConfigDiff::between(nullptr, before->getTree().get()).size(), 4u);
}

TEST(ConfigDiffTest, ASecretIsNeverShownAndALongListIsCut) {
    // The fields are, in order: key, present before, present after, old value, new value, secret,
    // old type, new type. The two presence flags choose between changed, added and removed.
    std::vector<ConfigDiff::Change> changes = {
        {"tls.key-password", true, true, "old secret", "new secret", true, "String", "String"},
        {"tls.other-password", false, true, "", "fresh", true, "", "String"},
        {"a", true, false, "x", "", false, "String", ""},
    };
    EXPECT_EQ(ConfigDiff::text(changes), "tls.key-password *** -> ***, tls.other-password added ***, a removed (was \"x\")");
    // With a limit of 1, only the first change is written and the other two are only counted.
    EXPECT_EQ(ConfigDiff::text(changes, 1), "tls.key-password *** -> *** and 2 more");
}

}  // namespace
