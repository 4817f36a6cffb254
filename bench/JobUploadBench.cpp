// An upload job against a plain batch send (scripts/bench JobUploadBench):
// 1,000 data files of 4 KiB go in protocol version 2 over loopback to an
// in-process upstream server that stores, syncs and acknowledges each one,
// (a) through a job run of `readdir <dir> "*.in"` and `sendfiles "delete"`
// (ServerFunctions::executeJob), (b) through Protocol::sendFilesV2 with
// deletion over the same list. The files are made again between iterations
// with the timing paused. Target: (a) reaches at least 0.9 of (b)'s files/s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "common/Exception.h"
#include "cron/JobDefinitionParser.h"
#include "cron/JobDefinitions.h"
#include "logger/ConfReader.h"
#include "logger/LogMessenger.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "network/Protocol.h"
#include "network/FileReceiver.h"
#include "logger/LoggerBase.h"
#include "server/Core.h"
#include "network/SocketHandle.h"
#include "server/ServerFunctions.h"

namespace {

// Each iteration makes and sends this many files; SetItemsProcessed and the files-per-second line
// both multiply by it.
constexpr int kFiles = 1000;
// Every file holds this many 'x' bytes, so one iteration moves 1000 × 4096 = 4,096,000 bytes of
// content.
constexpr size_t kFileSize = 4096;
// Type tag handed to sendFilesV2 for the plain batch send.
constexpr char kTag[] = "FL_TY_W2K_AIV";

// Gives the logger centre a sink that accepts and drops every message, so logging produces no
// output in either benchmark.
class NullMessenger : public Ulmaro::LogMessenger {
public:
    bool deliver(const std::string&) override { return true; }
};

// The upstream server: one connection after the other, every file taken,
// stored (the receive syncs it before it takes its name) and acknowledged.
class Upstream {
public:
    // Binds loopback port 0 so the kernel picks a free port, then reads it back with getsockname;
    // the accept thread starts only after port_ is set, so port() is valid as soon as the
    // constructor returns.
    explicit Upstream(const std::string& directory) : directory_(directory) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // run returns once accept4 fails, so the listener is shut down before the join and closed only
    // after it, keeping the descriptor open while the thread may still be in accept4.
    ~Upstream() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    void run() {
        for (;;) {
            // Connections are served one at a time on this thread; a second client waits in the
            // backlog of 4 until serve returns.
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // As the server's listener sets its connections.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto* handle = new Ulmaro::SocketHandle();
            handle->setSocket(fd);
            handle->setHost("bench");
            // The unique_ptr takes ownership of the handle and deletes it at the end of this loop
            // pass, after serve has returned.
            const std::unique_ptr<Ulmaro::SocketHandle> socket(handle);
            serve(socket.get());
        }
    }

    // Follows the sender's order: two opening exchanges, then one round per file until the closing
    // tag, then the final exchange. Any Ulmaro::Exception from a receive or an unexpected tag ends
    // this connection only; run goes on to accept the next.
    void serve(Ulmaro::SocketHandle* socket) {
        Ulmaro::Protocol server(socket);
        try {
            server.expectType("FL_TR_BG2_REQ");
            server.sendType("FL_TR_BG2_ACK");
            server.expectType("FL_CL_LG_BREQ");
            server.sendType("FL_CL_LG_BACK");
            // n counts files on this connection and starts again at 0 on each new one.
            for (int n = 0;; ++n) {
                // Any tag other than the closing one is taken as the announcement of a file.
                const std::string tag = server.receiveType();
                if (tag == "FL_CL_LG_EREQ") {
                    server.sendType("FL_CL_LG_EACK");
                    server.expectType("FL_TR_END_REQ");
                    server.sendType("FL_TR_END_ACK");
                    return;
                }
                server.sendType("FL_GO_ON_____");
                // n % 16 cycles the stored names, so file 17 overwrites received-1 and the
                // upstream directory never holds more than 16 files however many are sent; 2 is
                // the transfer version.
                Ulmaro::FileReceiver(server).receiveAnswered(directory_ + "/received-" + std::to_string(n % 16), 2);
                // The acknowledgement goes only after receiveAnswered has returned, so the sender
                // waits for each file to be stored.
                server.sendType("FL_ACKNOWLEDZ");
            }
        } catch (const Ulmaro::Exception&) {
            // The conversation ended early; the benchmark reports the failed run.
        }
    }

    std::string directory_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// The process-wide set-up: logging to nowhere, the upstream server, the
// configuration naming it, version 2 and the upload definition.
class Bench {
public:
    // Members are initialised in declaration order, so root_ exists before upstream_ takes its
    // subdirectory, and the upstream port is known before the configuration below names it.
    Bench()
        : root_(makeRoot()),
          centre_(new Ulmaro::LoggerCentre(27, Ulmaro::SmartPointer<Ulmaro::LogMessenger>(new NullMessenger()))),
          upstream_(root_ + "/upstream") {
        Ulmaro::LoggerUnit::setDebugLevel(0);
        const std::string conf = root_ + "/server.conf";
        // One connection, as the plain send uses: the job's own cost is measured.
        std::ofstream(conf) << "protocol() = \"\" { network() = \"\" { server-name(String) = \"127.0.0.1\" {}\n"
                            << "server-port(NetworkPort) = \"" << upstream_.port() << "\" {}\n"
                            << "upstream-connections(Integer) = \"1\" {} } }\n";
        // The reader parses the file just written; a parse failure throws, which ends the
        // benchmark at its first call to bench().
        reader_ = Ulmaro::SmartPointer<Ulmaro::ConfReader>(new Ulmaro::ConfReader(centre_));
        if (!reader_->buildTree(conf)) throw std::runtime_error("configuration");
        Ulmaro::Core::Parts parts;
        parts.centre = centre_;
        parts.configuration = reader_;
        parts.protocolUnit = Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(centre_, 3));
        // Core::make receives the centre, the configuration and a protocol logger; core_ is what
        // executeJob runs against and where upstream() takes its protocol log from.
        core_ = Ulmaro::Core::make(std::move(parts));
        ::setenv("TransferProtocol", "v2", 1);
        // The parser gets an empty logger pointer; the definition text reads data() for names
        // matching *.in and sends them with the delete option.
        Ulmaro::JobDefinitionParser parser{Ulmaro::SmartPointer<Ulmaro::LoggerUnit>()};
        auto result = parser.parse("Upload {\n readdir \"" + data() + "\" \"*.in\"\n sendfiles \"delete\"\n}\n", "bench");
        // Each parsed definition is moved into the process-wide JobDefinitions, where BM_JobUpload
        // looks up Upload by name; if the parse yields none, that lookup fails and the benchmark
        // is skipped.
        for (Ulmaro::CronJob& definition : result.definitions) Ulmaro::JobDefinitions::instance().add(std::move(definition));
    }
    // Removes the whole temporary tree, with errors collected in the error_code so the destructor
    // cannot throw.
    ~Bench() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string data() const { return root_ + "/Inventory"; }
    const std::shared_ptr<Ulmaro::Core>& core() const { return core_; }
    // Host and port match the configuration file, so the plain send reaches the same upstream
    // thread as the job.
    Ulmaro::Protocol::Upstream upstream() const { return {core_->protocolLog(), "127.0.0.1", upstream_.port()}; }
    // The files of one iteration, made again; their paths in listing order.
    std::vector<std::string> makeFiles() const {
        const std::string content(kFileSize, 'x');
        std::vector<std::string> paths;
        for (int n = 0; n < kFiles; ++n) {
            char name[32];
            // Four-digit zero padding keeps name order equal to number order, for example
            // file-0009 before file-0010; the longest name, /file-0999.in, is 13 characters, well
            // inside the buffer.
            std::snprintf(name, sizeof name, "/file-%04d.in", n);
            paths.push_back(data() + name);
            // The stream is a temporary, so each file is flushed and closed before the next is
            // made.
            std::ofstream(paths.back(), std::ios::binary) << content;
        }
        return paths;
    }

private:
    // mkdtemp replaces the XXXXXX in place and creates the directory; upstream receives the stored
    // files and Inventory holds the files to send.
    static std::string makeRoot() {
        char pattern[] = "/tmp/ulmaro-jobupload-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        const std::string root = pattern;
        std::filesystem::create_directory(root + "/upstream");
        std::filesystem::create_directory(root + "/Inventory");
        return root;
    }

    std::string root_;
    Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre_;
    Upstream upstream_;
    Ulmaro::SmartPointer<Ulmaro::ConfReader> reader_;
    std::shared_ptr<Ulmaro::Core> core_;
};

// Built once on the first call and destroyed at exit, so both benchmarks share one upstream
// server, one configuration and one job definition.
Bench& bench() {
    static Bench instance;
    return instance;
}

void BM_JobUpload(benchmark::State& state) {
    // The call makes sure the definition is registered before the lookup below.
    bench();
    const Ulmaro::CronJob* definition = Ulmaro::JobDefinitions::instance().find("Upload");
    if (definition == nullptr) {
        state.SkipWithError("no definition");
        return;
    }
    // Timing pauses while the files are made, so each timed span covers only the job run; with
    // five fixed iterations and real time, the upstream thread's work is inside the wall-clock
    // figure.
    for (auto _ : state) {
        state.PauseTiming();
        bench().makeFiles();
        state.ResumeTiming();
        // A non-zero return from the job run marks the benchmark as failed.
        if (Ulmaro::ServerFunctions::executeJob(bench().core(), definition->getJobData()) != 0) {
            state.SkipWithError("the job failed");
        }
    }
    // The check expects the delete option to have emptied data(); a leftover file marks the run
    // failed.
    if (!std::filesystem::is_empty(bench().data())) state.SkipWithError("files were left");
    // Items are files, so the reported rate is files per second, for example 5 iterations × 1000 =
    // 5000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}

void BM_SenderUpload(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // When this benchmark runs alone, bench() is first called here, inside the paused section,
        // keeping the set-up out of the timing.
        const std::vector<std::string> paths = bench().makeFiles();
        state.ResumeTiming();
        // The last argument asks for deletion, so this run is held to the same empty-directory
        // check as the job.
        if (Ulmaro::Protocol::sendFilesV2(bench().upstream(), paths, kTag, true) != 0) state.SkipWithError("the send failed");
    }
    if (!std::filesystem::is_empty(bench().data())) state.SkipWithError("files were left");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}

BENCHMARK(BM_JobUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SenderUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

class RatioReporter : public UlmaroBench::TimesReporter {
public:
    // Times are stored under functionOf(name), so Finalize can look them up by the bare function
    // names.
    void keep(const std::string& name, double time) override { times_[functionOf(name)] = time; }

    // The ratio is sender time over job time, which equals job files/s over sender files/s; for
    // example 550 ms for the job and 500 ms for the sender give 1818 and 2000 files/s and a ratio
    // of 0.91. If either benchmark did not run, only the table is printed.
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto job = times_.find("BM_JobUpload");
        const auto sender = times_.find("BM_SenderUpload");
        if (job == times_.end() || sender == times_.end()) return;
        // Milliseconds per iteration of kFiles files.
        std::printf("\nFiles per second: job run %.0f, batch sender %.0f; job / sender %.2f (target at least 0.90)\n",
                    kFiles * 1000.0 / job->second, kFiles * 1000.0 / sender->second, sender->second / job->second);
    }

};

}  // namespace

// The reporter is handed to runBenchmarks, so its Finalize adds the ratio line after the table.
int main(int argc, char** argv) {
    RatioReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
