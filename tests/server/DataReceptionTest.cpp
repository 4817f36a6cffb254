/*
 * Tests how the server receives uploads: where the upload store puts a file of each tag and how it
 * names it, and the tag table. It also covers the free-space reserve and transfer-memory budgets
 * that refuse offers, the durability setting and removal of stale working files. Finally it covers
 * the license status header, filing license status files under their product, and backups of
 * received files. Most tests use a ServerSetUp over a temporary tree, with incoming and
 * licensestatus directories set by the fixture. FaultyFileSystem supplies free-space figures and
 * failing calls.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestSupport.h"
#include "common/FileUtils.h"
#include "common/Status.h"
#include "common/StringUtils.h"
#include "logger/LogCommons.h"
#include "logger/ProtocolMessages.h"
#include "network/Protocol.h"
#include "platform/ThreadId.h"
#include "server/DataReception.h"
#include "server/LicenseStatusHeader.h"
#include "server/ReceptionSettings.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/SmallStack.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::ServerSetUp;
using UlmaroTest::TempDir;

namespace {

// "<prefix>-<stamp>-<thread id>-<n><suffix>", each number in decimal digits.
bool hasNameForm(const std::string& name, const std::string& prefix, const std::string& suffix) {
    // Rejects a name that lacks the prefix and dash, that is too short to hold anything between
    // prefix and suffix, or that does not end in the suffix.
    if (!startsWith(name, prefix + "-") || name.size() <= prefix.size() + suffix.size() + 1 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    std::vector<std::string> parts;
    // The middle is cut out and split on '-'. For example, "data-123-4242-1.in" with prefix data
    // and suffix .in gives the parts 123, 4242 and 1.
    split(name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - suffix.size()), '-', parts);
    // The second part must be the calling thread's id, so this check only holds on the thread that
    // formed the name.
    if (parts.size() != 3 || parts[1] != std::to_string(Platform::currentThreadId())) return false;
    for (const std::string& part : parts) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
    }
    return true;
}

class DataReceptionTest : public ::testing::Test {
protected:
    // Where the core's upload store would put a file of the tag now; empty
    // when the offer is refused.
    std::string targetOf(const std::string& tag) {
        // offer reports why it refused through this out-parameter. targetOf ignores the reason.
        UploadStore::Refusal refusal = UploadStore::Refusal::None;
        const std::unique_ptr<IncomingFile> file =
            setUp_.uploadStore()->offer(DataReception::kindOf(tag), tag, "10.0.0.1 (pc01)", refusal);
        // The target is the path the upload will be written to. An empty string means the offer
        // was refused.
        return file ? file->getTarget() : std::string();
    }

    // setUp_ is declared before both directories, so it is built first, as these initialisers
    // need. The fixture starts with no compression entry.
    DataReceptionTest() : incoming_(setUp_.directory("incoming")), status_(setUp_.directory("licensestatus")) {
        compression("");
    }

    // Each call rewrites the whole configuration, so an earlier compression or topLevel entry does
    // not survive the next call.
    void compression(const std::string& value, const std::string& topLevel = "") {
        setUp_.configure({{"incoming", incoming_}, {"licensestatus", status_}},
                         value.empty() ? "" : confEntry("compression", "String", value), topLevel);
    }

    ServerSetUp setUp_;
    const std::string incoming_;
    const std::string status_;
};

TEST_F(DataReceptionTest, EachTagHasItsDirectoryPrefixAndSuffix) {
    struct Case {
        const char* tag;
        const char* compression;
        bool archiverDirectory;
        const char* directory;
        const char* prefix;
        const char* suffix;
    };
    // Compression words are case-sensitive: temp=gzip adds .gz but TEMP=GZIP does not. global=gzip
    // compresses neither the license status nor the product file. FL_TY_STANDAR goes to
    // incoming/archiver/ when that directory exists. FL_TY_LICPOL2 keeps the archiver prefix in
    // incoming/ when it does not.
    const Case cases[] = {
        {"FL_TY_SAR____", "", false, "incoming/", "data", ".in"},
        {"TL_TY_ACCWRAP", "global=gzip", false, "incoming/", "data", ".in.gz"},
        {"FL_TY_UPTIME_", "level=9 temp=gzip", false, "incoming/", "data", ".in.gz"},
        {"FL_TY_UPTIME_", "TEMP=GZIP", false, "incoming/", "data", ".in"},
        {"FL_TY_IDLE___", "", true, "incoming/", "data", ".in"},
        {"FL_TY_LICPOLL", "", true, "incoming/", "data", ".in"},
        {"FL_TY_LICPOL2", "", false, "incoming/", "archiver", ".in"},
        {"FL_TY_STANDAR", "temp=gzip", true, "incoming/archiver/", "archiver", ".in.gz"},
        {"FL_TY_LIC_STS", "global=gzip", true, "licensestatus/", "status", ".ls"},
        {"FL_TY_PRD_INF", "global=gzip", true, "incoming/", "product", ".in"},
    };
    for (const Case& c : cases) {
        compression(c.compression);
        // The archiver directory is removed before every case and recreated only when the case
        // asks for it.
        std::filesystem::remove_all(incoming_ + "archiver");
        if (c.archiverDirectory) std::filesystem::create_directories(incoming_ + "archiver");
        const std::string path = targetOf(c.tag);
        // The expected directory carries a trailing separator, as getDirectory returns it.
        const std::string expected = setUp_.tree().file(c.directory);
        EXPECT_EQ(FileUtils::getDirectory(path), expected) << c.tag;
        EXPECT_TRUE(hasNameForm(FileUtils::getFileName(path), c.prefix, c.suffix)) << c.tag << ": " << path;
    }
    // A file named "archiver" is no directory.
    std::filesystem::remove_all(incoming_ + "archiver");
    setUp_.tree().write("incoming/archiver", "");
    // With a plain file in place of the directory, the target lies in incoming_ itself.
    EXPECT_EQ(FileUtils::getDirectory(targetOf("FL_TY_FLEXLOG")), incoming_);
}

// On an edge server each name keeps its tag, for the forwarding job; the
// name is otherwise the same, and a working file of that form is still the
// server's own.
TEST_F(DataReceptionTest, WithTheTagInTheNameEachDataFileKeepsItsTag) {
    struct Case {
        const char* tag;
        const char* directory;
        const char* prefix;
        const char* suffix;
    };
    const Case cases[] = {
        {"FL_TY_SAR____", "incoming/", "data-FL_TY_SAR____", ".in"},
        {"FL_TY_STANDAR", "incoming/archiver/", "archiver-FL_TY_STANDAR", ".in"},
        {"FL_TY_PRD_INF", "incoming/", "product-FL_TY_PRD_INF", ".in"},
        {"FL_TY_LIC_STS", "licensestatus/", "status", ".ls"},
    };
    std::filesystem::create_directories(incoming_ + "archiver");
    // tag-in-name under protocol.incoming adds the tag after the prefix. License status names keep
    // their plain form.
    compression("", confGroup("protocol", confGroup("incoming", confEntry("tag-in-name", "Bool", "true"))));
    for (const Case& c : cases) {
        const std::string path = targetOf(c.tag);
        EXPECT_EQ(FileUtils::getDirectory(path), setUp_.tree().file(c.directory)) << c.tag;
        const std::string name = FileUtils::getFileName(path);
        EXPECT_TRUE(hasNameForm(name, c.prefix, c.suffix)) << c.tag << ": " << path;
        // The same name with .tmp appended must still be recognised as one of the server's own
        // working files.
        EXPECT_TRUE(DataReception::isOwnWorkingFile(name + ".tmp")) << name;
    }
    // A tag not in the table, or a non-numeric stamp, makes the name foreign.
    EXPECT_FALSE(DataReception::isOwnWorkingFile("data-FL_TY_NOTATAG-2026-1-2.in.tmp"));
    EXPECT_FALSE(DataReception::isOwnWorkingFile("data-FL_TY_SAR____-x-1-2.in.tmp"));
    // Setting the entry to false restores the plain prefix.
    compression("", confGroup("protocol", confGroup("incoming", confEntry("tag-in-name", "Bool", "false"))));
    EXPECT_TRUE(hasNameForm(FileUtils::getFileName(targetOf("FL_TY_SAR____")), "data", ".in"));
}

TEST_F(DataReceptionTest, TheTagTableHoldsTheDataTagsAndSixArchiverTags) {
    const auto& tags = DataReception::dataFileTags();
    // 39 tags, all distinct and all of the protocol's type length, of which exactly six are
    // archiver types.
    EXPECT_EQ(tags.size(), 39u);
    EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), tags.size());
    int32_t archiver = 0;
    for (const std::string& tag : tags) {
        EXPECT_EQ(tag.size(), Protocol::kTypeLength) << tag;
        if (DataReception::isArchiverType(tag)) ++archiver;
    }
    EXPECT_EQ(archiver, 6);
    EXPECT_FALSE(DataReception::isArchiverType("FL_TY_LIC_STS"));
}

TEST_F(DataReceptionTest, NamesFormedOnConcurrentConnectionsNeverCollide) {
    // Each thread fills only its own list, so the lists need no lock. The vector is never resized
    // while the threads hold references into it.
    std::vector<std::vector<std::string>> names(4);
    std::vector<std::thread> threads;
    for (auto& list : names) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                list.push_back(targetOf("FL_TY_SAR____"));
                // Each target is created on disk before the same thread makes its next offer.
                std::FILE* file = std::fopen(list.back().c_str(), "w");
                if (file != nullptr) std::fclose(file);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& list : names) all.insert(list.begin(), list.end());
    // 4 threads times 25 offers gives 100 names, and all of them must differ.
    EXPECT_EQ(all.size(), 100u);
}

// One reserve for the offer and for the file's size: an offer is only taken
// while more than the reserve is free.
TEST_F(DataReceptionTest, MoreThanTheReserveMustBeFree) {
    // Still: no quiet minute passes between the offers.
    UlmaroTest::FakeClock clock;
    // Sets the free space the store reads for its check.
    FaultyFileSystem faults;
    struct Case {
        const char* key;
        uint64_t free;
        bool enough;
    };
    const uint64_t standard = ReceptionSettings::kDefaultMinFreeSpace;
    // Free space equal to the reserve is refused and one byte more is taken. With the default,
    // standard is refused and standard+1 taken; with "5120", 5120 is refused and 5121 taken. "4G"
    // is 4<<30 bytes and "512k" is 524288, so 524289 passes. "-1" and "2 GB" refuse the default
    // figure, as if unset.
    const Case cases[] = {
        {nullptr, standard, false},       {nullptr, standard + 1, true}, {nullptr, 5121, false},
        {nullptr, 0, false},              {nullptr, 4ULL << 30, true},   {nullptr, ~0ULL, true},
        {"5120", 5120, false},            {"5120", 5121, true},          {"2147483647", 2147483647ULL, false},
        {"2147483647", 2147483648ULL, true}, {"0", 1, true},              {"-1", standard, false},
        // Sizes beyond 32 bits, with their suffixes.
        {"4G", 4ULL << 30, false},         {"4G", (4ULL << 30) + 1, true}, {"8589934592", 8589934593ULL, true},
        {"8589934592", 8589934592ULL, false}, {"512k", 524289, true},    {"2 GB", standard, false},
    };
    int32_t refusals = 0;
    for (const Case& c : cases) {
        // A null key leaves min-free-space out, so the default reserve applies.
        compression("", c.key == nullptr ? "" : confGroup("protocol", confEntry("min-free-space", "Integer", c.key)));
        faults.setFreeSpace(c.free);
        EXPECT_EQ(!targetOf("FL_TY_SAR____").empty(), c.enough)
            << (c.key != nullptr ? c.key : "default") << " " << c.free;
        if (!c.enough) ++refusals;
    }
    // Told when the volume reached the reserve, not at each refusal.
    ASSERT_GT(refusals, 1);
    // Several refusals give one warning, with the incoming directory and the reserve figure twice.
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::SPACE_AT_RESERVE), 1);
    EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::SPACE_AT_RESERVE),
              (std::vector<std::string>{incoming_, std::to_string(standard), std::to_string(standard)}));
    // Free space that cannot be told counts as none.
    faults.clear();
    // Failing the FreeSpace call with EIO counts as no space, so the offer is refused. It is for a
    // license status file, whose directory is not incoming_, and it draws a second warning without
    // any SHORT_OF_SPACE error.
    faults.fail(FileCall::FreeSpace, EIO);
    EXPECT_EQ(targetOf("FL_TY_LIC_STS"), "");
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::SPACE_AT_RESERVE), 2);
    EXPECT_EQ(setUp_.errors(ProtocolMessages::SHORT_OF_SPACE), 0);
}

// "protocol.network.transfer-memory" bounds what the uploads under way hold.
TEST_F(DataReceptionTest, TheTransferMemoryBoundsTheUploadsUnderWay) {
    // "100K" is read as 100 * 1024 bytes, the figure the warning reports as its second parameter.
    compression("", confGroup("protocol", confGroup("network", confEntry("transfer-memory", "Integer", "100K"))));
    UploadStore::Refusal refusal = UploadStore::Refusal::None;
    const std::unique_ptr<IncomingFile> first =
        setUp_.uploadStore()->offer(UploadKind::Data, "FL_TY_SAR____", "peer", refusal);
    ASSERT_TRUE(first);
    // The first upload still holds its share while this second offer is refused as over budget.
    EXPECT_FALSE(setUp_.uploadStore()->offer(UploadKind::Data, "FL_TY_SAR____", "peer", refusal));
    EXPECT_EQ(refusal, UploadStore::Refusal::OverBudget);
    EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::OVER_TRANSFER_MEMORY).at(1), std::to_string(100 * 1024));
}

// One address's stalled uploads hold at most its share of the transfer
// memory (a quarter unless configured; 0: none): beyond it that address is
// answered "do not send" while another keeps storing.
TEST_F(DataReceptionTest, OneAddressHoldsNoMoreThanItsShareOfTheTransferMemory) {
    struct Case {
        const char* name;
        std::string share;  // the entry; "" for none
        size_t stalledTaken;
    };
    // Of 512K, the default share is 128K (told[2]), which takes two stalled uploads. 192K takes
    // three. 0 removes the per-address bound, so all eight fit, spending the whole budget so the
    // other agent is refused too.
    const std::vector<Case> cases = {
        {"a quarter by default", "", 2},
        {"as configured", confEntry("transfer-memory-per-address", "Integer", "192K"), 3},
        // Behind a balancer: only the total bounds it.
        {"switched off", confEntry("transfer-memory-per-address", "Integer", "0"), 8},
    };
    // Numeric address keys passed with the offers alongside the text peer names.
    constexpr uint32_t kStaller = 0x0A000001u;
    constexpr uint32_t kAgent = 0x0A000002u;
    for (const Case& c : cases) {
        compression("", confGroup("protocol", confGroup("network", confEntry("transfer-memory", "Integer", "512K") +
                                                                         c.share)));
        const std::shared_ptr<UploadStore> store = setUp_.uploadStore();
        UploadStore::Refusal refusal = UploadStore::Refusal::None;
        std::vector<std::unique_ptr<IncomingFile>> stalled;
        // Offers up to eight uploads for the staller and stops at the first refusal.
        for (int n = 0; n < 8; ++n) {
            std::unique_ptr<IncomingFile> file =
                store->offer(UploadKind::Data, "FL_TY_SAR____", "10.0.0.1", refusal, kStaller);
            if (!file) break;
            stalled.push_back(std::move(file));
        }
        EXPECT_EQ(stalled.size(), c.stalledTaken) << c.name;
        // Once its share is held, a further offer from the staller is refused as over budget.
        EXPECT_FALSE(store->offer(UploadKind::Data, "FL_TY_SAR____", "10.0.0.1", refusal, kStaller)) << c.name;
        EXPECT_EQ(refusal, UploadStore::Refusal::OverBudget) << c.name;
        // Another agent is still taken while the staller holds on, unless the whole budget is spent.
        const bool agentTaken =
            store->offer(UploadKind::Data, "FL_TY_SAR____", "10.0.0.2", refusal, kAgent) != nullptr;
        EXPECT_EQ(agentTaken, c.stalledTaken < 8) << c.name;
        // What the staller held is given back as its uploads end.
        stalled.clear();
        EXPECT_EQ(store->accounts().heldMemory(kStaller), 0u) << c.name;
        EXPECT_TRUE(store->offer(UploadKind::Data, "FL_TY_SAR____", "10.0.0.1", refusal, kStaller)) << c.name;
    }
    const std::vector<std::string> told = setUp_.warningParameters(ProtocolMessages::OVER_ADDRESS_SHARE);
    // The OVER_ADDRESS_SHARE warning carries five parameters: the address text first and the share
    // in bytes third.
    ASSERT_EQ(told.size(), 5u);
    EXPECT_EQ(told[0], "10.0.0.1");
    EXPECT_EQ(told[2], std::to_string(128 * 1024));
}

TEST_F(DataReceptionTest, TheDurabilityIsFileOrBatchAndAnythingElseWarns) {
    struct Case {
        const char* value;
        Durability durability;
        bool warned;
    };
    // The value is trimmed and read without regard to case, as " Batch " shows. An unknown value
    // falls back to the default and warns once until the value changes. A different bad value, or
    // a bad value after a good one, warns again.
    const Case cases[] = {
        {nullptr, UploadSettings::kDefaultDurability, false},
        {"file", Durability::File, false},
        {" Batch ", Durability::Batch, false},
        {"fsync", UploadSettings::kDefaultDurability, true},
        // Told once, not for every file.
        {"fsync", UploadSettings::kDefaultDurability, false},
        {"fdatasync", UploadSettings::kDefaultDurability, true},
        // Set right and then wrong again: told again.
        {"file", Durability::File, false},
        {"fdatasync", UploadSettings::kDefaultDurability, true},
    };
    int32_t warnings = 0;
    for (const Case& c : cases) {
        compression("", c.value == nullptr ? "" : confGroup("protocol", confEntry("durability", "String", c.value)));
        // The durability is read from the current settings at each call, so each reconfiguration
        // takes effect.
        EXPECT_EQ(setUp_.reception().durability(setUp_.receptionSettings()), c.durability) << (c.value != nullptr ? c.value : "missing");
        if (c.warned) ++warnings;
        EXPECT_EQ(setUp_.warnings(ProtocolMessages::BAD_DURABILITY), warnings);
    }
    // The first warning names the rejected value.
    EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::BAD_DURABILITY).front(), "fsync");
}

TEST_F(DataReceptionTest, OnlyTheServersOwnStaleWorkingFilesAreRemoved) {
    // An own working file is one of the known prefixes followed by three numeric parts, a known
    // suffix and .tmp, in the directory its prefix belongs to. Files in incoming/archiver/ are
    // searched too.
    const char* const own[] = {"incoming/data-2026121210510-4242-1.in.tmp",
                               "incoming/product-20261212-1-12.in.tmp",
                               "incoming/archiver/archiver-2026121210510-4242-3.in.gz.tmp",
                               "licensestatus/status-2026121210510-77-1.ls.tmp"};
    // Foreign cases: no .tmp, a .lock ending, a non-numeric stamp, four parts, an unknown prefix,
    // a wrong suffix, a directory named like a working file, and a file below licensestatus/ not
    // of the status form.
    const char* const foreign[] = {"incoming/data-2026121210510-4242-1.in",
                                   "incoming/data-2026121210510-4242-1.in.lock",
                                   "incoming/data-x-4242-1.in.tmp",
                                   "incoming/data-1-2-3-4.in.tmp",
                                   "incoming/notes-1-2-3.in.tmp",
                                   "incoming/data-1-2-3.txt.tmp",
                                   "incoming/status-1-2-3.ls.tmp/keep",
                                   "licensestatus/product/1234.tmp"};
    for (const char* name : own) setUp_.tree().write(name, "x");
    for (const char* name : foreign) setUp_.tree().write(name, "x");
    // The result counts the removed files, four here.
    EXPECT_EQ(setUp_.reception().removeStaleWorkingFiles(incoming_, status_), 4);
    for (const char* name : own) EXPECT_FALSE(std::filesystem::exists(setUp_.tree().file(name))) << name;
    for (const char* name : foreign) EXPECT_TRUE(std::filesystem::exists(setUp_.tree().file(name))) << name;
    // Empty directory names remove nothing and give 0.
    EXPECT_EQ(setUp_.reception().removeStaleWorkingFiles("", ""), 0);
}

TEST(LicenseStatusHeaderTest, OnlySafeValuesAreUsed) {
    struct Case {
        std::string text;
        bool safe;
        const char* product;
        const char* time;
    };
    // Keys are read without regard to case, and values are lowercased and trimmed of spaces and
    // tabs, CRLF included. Parsing stops at end_header, so a later time is never set. A missing or
    // empty product is unsafe. So are path parts (.., / or \), a NUL, 200 characters or a 0x7f
    // character; 128 characters is still safe.
    const Case cases[] = {
        {"PRODUCT=FlexOne\r\nTIME=20261212T1015\r\nend_header\r\n", true, "flexone", "20261212t1015"},
        {"product=  spaced  \ntime=\t1 2\t\n", true, "spaced", "1 2"},
        {"product=a\nend_header\ntime=late\n", false, "a", ""},
        {"time=1\n", false, "", "1"},
        {"product=\ntime=1\n", false, "", "1"},
        {"product=../x\ntime=1\n", false, "../x", "1"},
        {"product=a/b\ntime=1\n", false, "a/b", "1"},
        {"product=a\\b\ntime=1\n", false, "a\\b", "1"},
        {std::string("product=a\0b\ntime=1\n", 20), false, "", "1"},
        {"product=" + std::string(200, 'p') + "\ntime=1\n", false, "", "1"},
        {"product=" + std::string(128, 'p') + "\ntime=1\n", true, "", "1"},
        {"product=..\ntime=1\n", false, "..", "1"},
        {"product=p\ntime=../../bin/do_load.bat\n", false, "p", "../../bin/do_load.bat"},
        {"product=p\ntime=x\x7f\n", false, "p", ""},
    };
    for (const Case& c : cases) {
        LicenseStatusHeader header;
        header.parse(c.text);
        // A safe header gives an ok status with an empty message. An unsafe one gives an
        // invalid-argument status.
        const Status safe = header.checkSafe();
        EXPECT_EQ(safe.ok(), c.safe) << c.text;
        EXPECT_EQ(safe.message().empty(), c.safe) << c.text;
        EXPECT_EQ(safe.isInvalidArgument(), !c.safe) << c.text;
        // Values are only compared where the case gives one.
        if (*c.product != 0) {
            EXPECT_EQ(header.getProduct(), c.product) << c.text;
        }
        if (*c.time != 0) {
            EXPECT_EQ(header.getTime(), c.time) << c.text;
        }
    }
}

// A client writes the header: it is read, on a connection thread's stack, no
// further than its bound, however many lines come before its values.
TEST(LicenseStatusHeaderTest, ReadsNoFurtherThanItsBound) {
    TempDir directory;
    const std::string values = "product=p\ntime=t\n";
    std::string filler;
    // 100000 lines of three bytes each.
    for (int line = 0; line < 100000; ++line) filler += "x=\n";
    // The number of filler lines that, together with the values, still fit within kMaxHeaderBytes.
    const size_t fits = (LicenseStatusHeader::kMaxHeaderBytes - values.size()) / 3;
    EXPECT_TRUE(UlmaroTest::runOnConnectionStack([&] {
        // With the filler that fits, the values are read. With all of it, they lie past the bound
        // and stay unread, so the product is empty and the header is unsafe.
        for (const auto& [before, found] : {std::pair{filler.substr(0, fits * 3), true}, std::pair{filler, false}}) {
            LicenseStatusHeader header;
            // A read cut short at the bound must still succeed.
            ASSERT_TRUE(header.read(Ulmaro::Platform::currentFileSystem(), directory.write("status.ls", before + values + "end_header\nbody\n")).ok());
            EXPECT_EQ(header.checkSafe().ok(), found) << before.size();
            EXPECT_EQ(header.getProduct(), found ? "p" : "") << before.size();
        }
    }));
}

TEST_F(DataReceptionTest, ALicenseStatusFileIsFiledUnderItsProductOrStays) {
    // A file outside licensestatus/ that a time of "../../bin/do_load.bat" would reach. It must
    // stay untouched.
    setUp_.tree().write("bin/do_load.bat", "the batch file");
    struct Case {
        const char* header;
        const char* filedAs;  // below licensestatus/, or nothing: it stays
    };
    const Case cases[] = {
        {"Product=FlexOne\nTime=20261212\nend_header\nbody\n", "flexone/20261212"},
        {"product=flexone\ntime=20261212\n", "flexone/20261212"},
        {"product=p\ntime=../../bin/do_load.bat\n", nullptr},
        {"product=../..\ntime=bin\n", nullptr},
        {"time=1\n", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // Each case reads its own message: names made in another second differ.
        setUp_.log().clear();
        // A fresh target name is formed for each case, and the content is written under it.
        const std::string received = targetOf(DataReception::kLicenseStatusTag);
        const std::string content = std::string(c.header) + "payload";
        setUp_.tree().write("licensestatus/" + FileUtils::getFileName(received), content);
        // Returns whether the file was filed under product/time. When it was not, the file stays
        // where it was received.
        const bool moved = setUp_.reception().moveLicenseStatusFile(received);
        EXPECT_EQ(moved, c.filedAs != nullptr) << c.header;
        if (moved) {
            EXPECT_FALSE(std::filesystem::exists(received));
            EXPECT_EQ(TempDir::read(status_ + c.filedAs), content);
        } else {
            EXPECT_EQ(TempDir::read(received), content) << c.header;
            // A kept file is reported once, with its path first. It is then removed so the next
            // case starts clean.
            EXPECT_EQ(setUp_.errors(ProtocolMessages::LICENSE_STATUS_KEPT), 1) << c.header;
            EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::LICENSE_STATUS_KEPT).front(), received);
            std::filesystem::remove(received);
        }
    }
    // The second file of the same product and time replaced the first.
    EXPECT_EQ(setUp_.tree().names("licensestatus/flexone"), std::vector<std::string>{"20261212"});
    EXPECT_EQ(TempDir::read(setUp_.tree().file("bin/do_load.bat")), "the batch file");
    EXPECT_EQ(setUp_.tree().names("licensestatus"), std::vector<std::string>{"flexone"});
}

// A header that cannot be read keeps its file, and the ERROR says what the
// system said.
TEST_F(DataReceptionTest, ALicenseStatusFileThatCannotBeReadStaysAndTheErrorSaysWhy) {
    const std::string received = targetOf(DataReception::kLicenseStatusTag);
    setUp_.tree().write("licensestatus/" + FileUtils::getFileName(received), "product=p\ntime=t\n");
    {
        FaultyFileSystem faults;
        // Only reads of this file fail with EIO, and only until the faults go out of scope.
        faults.fail(FileCall::Read, EIO, FileUtils::getFileName(received));
        EXPECT_FALSE(setUp_.reception().moveLicenseStatusFile(received));
    }
    EXPECT_TRUE(std::filesystem::exists(received));
    const std::vector<std::string> parameters = setUp_.errorParameters(ProtocolMessages::LICENSE_STATUS_KEPT);
    // Two parameters: the file's path, and a reason that includes the system's error name.
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters[0], received);
    EXPECT_NE(parameters[1].find("it cannot be read: "), std::string::npos) << parameters[1];
    EXPECT_NE(parameters[1].find("(EIO)"), std::string::npos) << parameters[1];
}

TEST_F(DataReceptionTest, ABackupIsMadeWhenConfiguredAndAFailedOneOnlyWarns) {
    const std::string save = setUp_.directory("save");
    // An empty saveIncoming leaves save_incoming out of the configuration.
    const auto configureBackup = [&](const std::string& saveIncoming, const std::string& directory) {
        setUp_.configure({{"incoming", incoming_}, {"incoming_save", directory}}, "",
                         saveIncoming.empty()
                             ? ""
                             : confGroup("protocol", confEntry("save_incoming", "Bool", saveIncoming)));
    };
    const std::string received = setUp_.tree().write("incoming/data-1-2-3.in", "data");

    // No backup is made when save_incoming is false, when it is left out, or when the save
    // directory is missing.
    configureBackup("false", save);
    setUp_.uploadStore()->keepBackup(received);
    configureBackup("", save);
    setUp_.uploadStore()->keepBackup(received);
    configureBackup("true", setUp_.tree().file("missing") + "/");
    setUp_.uploadStore()->keepBackup(received);
    EXPECT_TRUE(setUp_.tree().names("save").empty());

    configureBackup("true", save);
    setUp_.uploadStore()->keepBackup(received);
    EXPECT_EQ(TempDir::read(save + "data-1-2-3.in"), "data");
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::BACKUP_FAILED), 0);

    // An existing backup is kept; the failed copy is reported.
    setUp_.tree().write("incoming/data-1-2-3.in", "newer");
    // A backup already present is not replaced. The refused copy warns with the source and the
    // backup path.
    setUp_.uploadStore()->keepBackup(received);
    EXPECT_EQ(TempDir::read(save + "data-1-2-3.in"), "data");
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::BACKUP_FAILED), 1);
    EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::BACKUP_FAILED),
              (std::vector<std::string>{received, save + "data-1-2-3.in"}));

    FaultyFileSystem faults;
    // Writes under "save" fail with ENOSPC. The failure only warns, and the received file is left
    // as it was.
    faults.fail(FileCall::Write, ENOSPC, "save");
    const std::string other = setUp_.tree().write("incoming/data-1-2-4.in", "more");
    setUp_.uploadStore()->keepBackup(other);
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::BACKUP_FAILED), 2);
    EXPECT_EQ(TempDir::read(other), "more");
}

}  // namespace
