#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "logger/ProtocolMessages.h"
#include "store/DurableReplace.h"
#include "store/UploadStore.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/LogCapture.h"
#include "support/MemoryFileSystem.h"
#include "support/ProcessProbe.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::TempDir;

namespace {

constexpr int32_t kModule = 3;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr char kPeer[] = "10.0.0.7 (pc07)";

class UploadStoreTest : public ::testing::Test {
protected:
    UploadStoreTest() {
        settings_.incomingDirectory = dir_.file("incoming/");
        settings_.licenseStatusDirectory = dir_.file("status/");
        std::filesystem::create_directories(settings_.incomingDirectory);
        std::filesystem::create_directories(settings_.licenseStatusDirectory);
    }
    std::shared_ptr<UploadStore> store() {
        return std::make_shared<UploadStore>(settings_, log_.makeUnit(kModule), accounts_);
    }
    std::unique_ptr<IncomingFile> offer(UploadStore& store, UploadKind kind = UploadKind::Data, uint32_t address = 0) {
        UploadStore::Refusal refusal = UploadStore::Refusal::None;
        std::unique_ptr<IncomingFile> file = store.offer(kind, "FL_TY_SAR____", kPeer, refusal, address);
        EXPECT_EQ(file == nullptr, refusal != UploadStore::Refusal::None);
        last_ = refusal;
        return file;
    }
    static bool admit(IncomingFile& file, uint64_t size) { return file.admit(size).ok(); }
    static void store(IncomingFile& file, const std::string& content) {
        file.open();
        ASSERT_TRUE(admit(file, content.size()));
        file.begin(false);
        file.write(content.data(), content.size());
        file.commit();
    }
    int32_t warnings(int32_t number) const { return log_.countCoded(LogCommons::WARNING, kModule, number); }
    int32_t errors(int32_t number) const { return log_.countCoded(LogCommons::ERROR, kModule, number); }

    UlmaroTest::FakeClock clock_;
    UlmaroTest::LogCapture log_;
    TempDir dir_;
    UploadSettings settings_;
    std::shared_ptr<UploadAccounts> accounts_ = std::make_shared<UploadAccounts>();
    UploadStore::Refusal last_ = UploadStore::Refusal::None;
};

// Three offers of 4.5 MiB at once on 12 MiB: each is told to go on, but a
// size is only taken while the volume keeps the reserve beside what the
// others reserved, so the third is refused before any content.
TEST_F(UploadStoreTest, ConcurrentSizeChecksNeverPromiseTheSameBytes) {
    FaultyFileSystem faults;
    faults.setFreeSpace(12 * kMiB);
    const std::shared_ptr<UploadStore> uploads = store();
    std::vector<std::unique_ptr<IncomingFile>> files;
    for (int n = 0; n < 3; ++n) {
        files.push_back(offer(*uploads));
        ASSERT_TRUE(files.back());
        files.back()->open();
    }
    const uint64_t size = 9 * kMiB / 2;
    EXPECT_TRUE(admit(*files[0], size));
    EXPECT_TRUE(admit(*files[1], size));
    const Status refused = files[2]->admit(size);
    EXPECT_TRUE(refused.isIoError());
    EXPECT_EQ(refused.message(), UploadAccounts::refusal(size, 3 * kMiB, UploadSettings::kDefaultMinFreeSpace));
    EXPECT_EQ(accounts_->reservedSpace(), 2 * size);
    // While two are under way a new offer sees the space they reserved.
    const uint64_t keep = UploadSettings::kDefaultMinFreeSpace;
    faults.setFreeSpace(2 * size + keep);
    EXPECT_FALSE(offer(*uploads));
    EXPECT_EQ(last_, UploadStore::Refusal::ShortOfSpace);
    EXPECT_EQ(log_.parametersOf(LogCommons::WARNING, kModule, ProtocolMessages::SPACE_AT_RESERVE),
              (std::vector<std::string>{settings_.incomingDirectory, std::to_string(keep), std::to_string(keep)}));
    faults.setFreeSpace(2 * size + keep + 1);
    EXPECT_TRUE(offer(*uploads));
}

// A volume at its reserve is told when it reaches it and when it has room
// again after a quiet minute, never at each offer; each directory for itself.
TEST_F(UploadStoreTest, TheReserveIsToldWhenReachedAndWhenLeftNotAtEachOffer) {
    FaultyFileSystem faults;
    const uint64_t keep = settings_.minFreeSpace;
    const int64_t quiet = UploadAccounts::kQuietMilliseconds;
    const std::shared_ptr<UploadStore> uploads = store();
    struct Step {
        const char* what;
        uint64_t incomingFree;
        uint64_t statusFree;
        int64_t later;
        UploadKind kind;
        bool taken;
        int32_t reached;
        int32_t left;
    };
    const Step steps[] = {
        {"room", keep + 1, keep + 1, 0, UploadKind::Data, true, 0, 0},
        {"the reserve is reached", keep, keep + 1, 0, UploadKind::Data, false, 1, 0},
        {"and stays", keep, keep + 1, 1000, UploadKind::Archiver, false, 1, 0},
        {"another directory has room", keep, keep + 1, 0, UploadKind::LicenseStatus, true, 1, 0},
        {"room within the minute", keep + 1, keep + 1, quiet - 1, UploadKind::Data, true, 1, 0},
        {"at it again", keep, keep + 1, 0, UploadKind::Data, false, 1, 0},
        {"room a quiet minute later", keep + 1, keep + 1, quiet, UploadKind::Data, true, 1, 1},
        {"room again", keep + 1, keep + 1, 0, UploadKind::Data, true, 1, 1},
        {"the other directory reaches it", keep + 1, 0, 0, UploadKind::LicenseStatus, false, 2, 1},
        {"the first one again", keep, 0, 0, UploadKind::Data, false, 3, 1},
    };
    for (const Step& step : steps) {
        faults.setFreeSpace(step.incomingFree, "incoming");
        faults.setFreeSpace(step.statusFree, "status");
        clock_.advance(step.later);
        EXPECT_EQ(offer(*uploads, step.kind) != nullptr, step.taken) << step.what;
        EXPECT_EQ(warnings(ProtocolMessages::SPACE_AT_RESERVE), step.reached) << step.what;
        EXPECT_EQ(log_.countCoded(LogCommons::NOTICE, kModule, ProtocolMessages::SPACE_RECOVERED), step.left)
            << step.what;
    }
    EXPECT_EQ(errors(ProtocolMessages::SHORT_OF_SPACE), 0);
    // The notice counts the offers answered "do not send" since the reserve was reached.
    EXPECT_EQ(log_.parametersOf(LogCommons::NOTICE, kModule, ProtocolMessages::SPACE_RECOVERED),
              (std::vector<std::string>{settings_.incomingDirectory, std::to_string(keep + 1), std::to_string(keep),
                                        "3"}));
}

// A reservation lasts from the size check to the commit or the drop; a
// committed file's bytes then count against the free space measured before
// it, not after.
TEST_F(UploadStoreTest, AReservationEndsWithItsFileAndCommittedBytesCountUntilMeasured) {
    FaultyFileSystem faults;
    faults.setFreeSpace(10 * kMiB);
    const std::shared_ptr<UploadStore> uploads = store();
    std::unique_ptr<IncomingFile> before = offer(*uploads);
    ASSERT_TRUE(before);
    before->open();

    std::unique_ptr<IncomingFile> committed = offer(*uploads);
    ASSERT_TRUE(committed);
    store(*committed, std::string(4 * kMiB, 'c'));
    EXPECT_EQ(accounts_->reservedSpace(), 0u);
    // Measured before the commit: its 4 MiB are not in that figure.
    EXPECT_FALSE(admit(*before, 5 * kMiB));
    // Measured after it: they are.
    faults.setFreeSpace(6 * kMiB);
    std::unique_ptr<IncomingFile> after = offer(*uploads);
    ASSERT_TRUE(after);
    after->open();
    EXPECT_TRUE(admit(*after, 4 * kMiB));

    // Dropped, discarded or gone: the space is free again.
    after->discard();
    EXPECT_EQ(accounts_->reservedSpace(), 0u);
    after->open();
    EXPECT_TRUE(admit(*after, 4 * kMiB));
    after.reset();
    EXPECT_EQ(accounts_->reservedSpace(), 0u);
    // A second transfer of the same file replaces its first size.
    before->open();
    EXPECT_TRUE(admit(*before, kMiB));
    EXPECT_TRUE(admit(*before, 2 * kMiB));
    EXPECT_EQ(accounts_->reservedSpace(), 2 * kMiB);
}

// Every upload from its offer to its end holds one transfer's memory; an
// offer that would pass the budget is refused, told at most once a minute.
TEST_F(UploadStoreTest, OffersBeyondTheTransferMemoryAreRefusedAndToldOnceAMinute) {
    settings_.transferMemory = 2 * IncomingFile::kTransferBytes + 100;
    const std::shared_ptr<UploadStore> uploads = store();
    std::unique_ptr<IncomingFile> first = offer(*uploads);
    std::unique_ptr<IncomingFile> second = offer(*uploads, UploadKind::ProductInfo);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(accounts_->heldMemory(), 2 * IncomingFile::kTransferBytes);
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(offer(*uploads));
        EXPECT_EQ(last_, UploadStore::Refusal::OverBudget);
    }
    EXPECT_EQ(warnings(ProtocolMessages::OVER_TRANSFER_MEMORY), 1);
    EXPECT_EQ(log_.parametersOf(LogCommons::WARNING, kModule, ProtocolMessages::OVER_TRANSFER_MEMORY),
              (std::vector<std::string>{std::to_string(2 * IncomingFile::kTransferBytes),
                                        std::to_string(settings_.transferMemory), "1", "1"}));
    clock_.advance(60 * 1000);
    EXPECT_FALSE(offer(*uploads));
    EXPECT_EQ(warnings(ProtocolMessages::OVER_TRANSFER_MEMORY), 2);
    // An upload that ends gives its memory back.
    first.reset();
    first = offer(*uploads);
    EXPECT_TRUE(first);
    EXPECT_EQ(accounts_->heldMemory(), 2 * IncomingFile::kTransferBytes);
}

// Stalled uploads of one address hold at most its share: its next offer is
// refused, told once a minute, while another address keeps storing; what
// it held comes back as its uploads end.
TEST_F(UploadStoreTest, OneAddressHoldsNoMoreThanItsShareAndTheOthersGoOn) {
    constexpr uint32_t kStaller = 0x0A000001u;
    constexpr uint32_t kAgent = 0x0A000002u;
    settings_.transferMemory = 8 * IncomingFile::kTransferBytes;
    settings_.transferMemoryPerAddress = 2 * IncomingFile::kTransferBytes;
    const std::shared_ptr<UploadStore> uploads = store();
    std::vector<std::unique_ptr<IncomingFile>> stalled;
    for (int n = 0; n < 2; ++n) stalled.push_back(offer(*uploads, UploadKind::Data, kStaller));
    ASSERT_TRUE(stalled[0] && stalled[1]);
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(offer(*uploads, UploadKind::Data, kStaller));
        EXPECT_EQ(last_, UploadStore::Refusal::OverBudget);
    }
    EXPECT_EQ(warnings(ProtocolMessages::OVER_ADDRESS_SHARE), 1);
    EXPECT_EQ(warnings(ProtocolMessages::OVER_TRANSFER_MEMORY), 0);
    std::unique_ptr<IncomingFile> agent = offer(*uploads, UploadKind::Data, kAgent);
    EXPECT_TRUE(agent);
    EXPECT_EQ(accounts_->heldMemory(kStaller), 2 * IncomingFile::kTransferBytes);
    EXPECT_EQ(accounts_->heldMemory(kAgent), IncomingFile::kTransferBytes);
    EXPECT_EQ(accounts_->heldMemory(), 3 * IncomingFile::kTransferBytes);
    stalled.clear();
    EXPECT_EQ(accounts_->heldMemory(kStaller), 0u);
    EXPECT_TRUE(offer(*uploads, UploadKind::Data, kStaller));
}

// An archiver file's directory is decided at its offer: "archiver/" made
// later does not move it, nor does a name given after a name was taken.
TEST_F(UploadStoreTest, AnArchiverFileStaysInTheDirectoryOfItsOffer) {
    const std::shared_ptr<UploadStore> uploads = store();
    std::unique_ptr<IncomingFile> file = offer(*uploads, UploadKind::Archiver);
    ASSERT_TRUE(file);
    EXPECT_EQ(FileUtils::getDirectory(file->getTarget()), settings_.incomingDirectory);
    const std::string first = FileUtils::getFileName(file->getTarget());
    // Its name taken before it is opened: the namer gives the next.
    dir_.write("incoming/" + first + ".tmp", "taken");
    std::filesystem::create_directories(settings_.incomingDirectory + "archiver");
    store(*file, "archived");
    EXPECT_EQ(FileUtils::getDirectory(file->getTarget()), settings_.incomingDirectory);
    EXPECT_NE(FileUtils::getFileName(file->getTarget()), first);
    EXPECT_EQ(TempDir::read(file->getTarget()), "archived");
    EXPECT_EQ(dir_.names("incoming/archiver"), std::vector<std::string>{});
    // The next offer sees the directory.
    std::unique_ptr<IncomingFile> next = offer(*uploads, UploadKind::Archiver);
    ASSERT_TRUE(next);
    EXPECT_EQ(FileUtils::getDirectory(next->getTarget()), settings_.incomingDirectory + "archiver/");
    // No licence-status directory configured: not taken.
    settings_.licenseStatusDirectory.clear();
    EXPECT_FALSE(offer(*store(), UploadKind::LicenseStatus));
    EXPECT_EQ(last_, UploadStore::Refusal::NoDirectory);
}

// A file system that cannot sync (EINVAL) stores files all the same, and
// says so once per directory, for received files and whole-file writes alike.
TEST_F(UploadStoreTest, ADirectoryThatCannotSyncIsToldOnce) {
    FaultyFileSystem faults;
    faults.fail(FileCall::Sync, EINVAL);
    faults.fail(FileCall::SyncFileSystem, EINVAL);
    const std::shared_ptr<UploadStore> uploads = store();
    for (int n = 0; n < 2; ++n) {
        std::unique_ptr<IncomingFile> file = offer(*uploads);
        ASSERT_TRUE(file);
        store(*file, "stored " + std::to_string(n));
    }
    std::filesystem::create_directories(dir_.file("conf"));
    DurableReplaceOptions options;
    options.cannotSync = uploads->cannotSyncTeller();
    for (int n = 0; n < 2; ++n) EXPECT_TRUE(durableReplace(dir_.file("conf/state.json"), "{}", options).ok());
    EXPECT_EQ(TempDir::read(dir_.file("conf/state.json")), "{}");
    std::vector<std::string> directories;
    for (const UlmaroTest::LogCapture::Coded& message : log_.coded()) {
        if (message.number == ProtocolMessages::CANNOT_SYNC) directories.push_back(message.parameters.at(0));
    }
    EXPECT_EQ(directories, (std::vector<std::string>{dir_.file("incoming"), dir_.file("conf")}));
}

}  // namespace

namespace {

// The group commits of a store's directories are its own: two stores over
// the same directory keep them apart, a store built after another from new
// settings shares them, and they close with the last store that holds them.
TEST_F(UploadStoreTest, EachStoreKeepsItsOwnGroupCommits) {
    const int descriptors = UlmaroTest::countOpenDescriptors();
    {
        std::shared_ptr<UploadStore> first = store();
        const std::shared_ptr<UploadStore> second = store();
        const auto reloaded = std::make_shared<UploadStore>(settings_, log_.makeUnit(kModule), accounts_,
                                                            first->sharedGroupCommits());
        std::vector<std::unique_ptr<IncomingFile>> files;
        for (UploadStore* uploads : {first.get(), second.get(), reloaded.get(), second.get()}) {
            files.push_back(offer(*uploads));
            files.back()->open();
        }
        EXPECT_NE(files[0]->groupCommit(), files[1]->groupCommit());
        EXPECT_EQ(files[0]->groupCommit(), files[2]->groupCommit());
        EXPECT_EQ(files[1]->groupCommit(), files[3]->groupCommit());
        files[0]->begin(false);
        files[0]->commit();
        EXPECT_EQ(files[0]->groupCommit()->syncCount(), 1u);
        EXPECT_EQ(files[1]->groupCommit()->syncCount(), 0u);
        first.reset();
        EXPECT_EQ(files[2]->groupCommit()->syncCount(), 1u);
    }
    EXPECT_EQ(UlmaroTest::countOpenDescriptors(), descriptors);
}

// A store handed a file system of its own stores there, through every step
// of an upload (the archiver directory's look-up, the free space, the
// working file, its sync and rename), and asks the process's nothing.
TEST_F(UploadStoreTest, AStoreWritesOnlyThroughTheFileSystemItIsHanded) {
    UlmaroTest::MemoryFileSystem memory;
    memory.makeDirectories("/in/archiver");
    FaultyFileSystem process;
    int processCalls = 0;
    process.watch([&](FileCall, const std::vector<std::string>&, bool) {
        ++processCalls;
        return 0;
    });
    const Platform::PlatformServices services = Platform::PlatformServices().withFileSystem(memory);
    UploadSettings settings;
    settings.incomingDirectory = "/in/";
    settings.licenseStatusDirectory = "/in/";
    const auto uploads = std::make_shared<UploadStore>(settings, log_.makeUnit(kModule),
                                                       std::make_shared<UploadAccounts>(services),
                                                       std::make_shared<GroupCommits>(services));
    const struct {
        UploadKind kind;
        const char* directory;
        std::string content;
    } files[] = {
        {UploadKind::Data, "/in/", "data"},
        {UploadKind::Archiver, "/in/archiver/", "archived"},
        {UploadKind::LicenseStatus, "/in/", std::string(IncomingFile::kOwnSyncBytes, 's')},
    };
    for (const auto& f : files) {
        const std::unique_ptr<IncomingFile> file = offer(*uploads, f.kind);
        ASSERT_NE(file, nullptr);
        store(*file, f.content);
        const std::string name = FileUtils::getFileName(file->getTarget());
        EXPECT_EQ(file->getTarget(), f.directory + name);
        std::string stored;
        EXPECT_TRUE(memory.readFile(file->getTarget(), stored)) << name;
        EXPECT_EQ(stored, f.content) << name;
    }
    EXPECT_EQ(memory.namesIn("/in").size(), 3u);
    EXPECT_EQ(memory.namesIn("/in/archiver").size(), 1u);
    EXPECT_GT(memory.syncs(), 0u);
    EXPECT_EQ(processCalls, 0);
    EXPECT_EQ(uploads->accounts().reservedSpace(), 0u);
}

}  // namespace
