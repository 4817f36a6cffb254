/*
 * Covers MetricsRegistry, which hands out counters, gauges and histograms keyed by name and
 * labels, takes computed gauges and families, and renders everything in the Prometheus text
 * exposition format. It also covers JobOutcomes and ServerMetrics, which are built on it. Series
 * render in registration order, with one HELP and TYPE header per name. Registering the same name
 * and labels again returns the same object, while names, labels or kinds the format cannot carry
 * throw std::invalid_argument and leave nothing shown. Callbacks given to readBeforeEachRender run
 * once before each render, and a callback that throws yields NaN or no series without stopping the
 * rest.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/JobOutcomes.h"
#include "common/MetricsRegistry.h"
#include "common/ServerMetrics.h"
#include "support/FaultyFileSystem.h"

using namespace Ulmaro;

TEST(MetricsRegistryTest, RendersEachTypeInTheExpositionFormat) {
    MetricsRegistry registry;
    registry.counter("files_total", "Files.", {{"kind", "data"}}).add(3);
    // Two label sets under one name share a single HELP and TYPE header and keep their
    // registration order.
    registry.counter("files_total", "Files.", {{"kind", "archiver"}}).add();
    registry.gauge("open", "Open now.").set(-2);
    MetricHistogram& latency = registry.histogram("latency_seconds", "Latency.", {0.5, 1});
    // With bounds 0.5 and 1, observing 0.25, 0.5, 0.75 and 3.0 gives le 0.5 a count of 2 (0.5
    // itself is included), le 1 a count of 3, and +Inf all 4. The sum is 4.5.
    for (double value : {0.25, 0.5, 0.75, 3.0}) latency.observe(value);
    // The function is called at render time, so its value is never stored.
    registry.gaugeFunction("up_seconds", "Up.", [] { return 1.5; });

    EXPECT_EQ(registry.render(),
              "# HELP files_total Files.\n"
              "# TYPE files_total counter\n"
              "files_total{kind=\"data\"} 3\n"
              "files_total{kind=\"archiver\"} 1\n"
              "# HELP open Open now.\n"
              "# TYPE open gauge\n"
              "open -2\n"
              "# HELP latency_seconds Latency.\n"
              "# TYPE latency_seconds histogram\n"
              "latency_seconds_bucket{le=\"0.5\"} 2\n"
              "latency_seconds_bucket{le=\"1\"} 3\n"
              "latency_seconds_bucket{le=\"+Inf\"} 4\n"
              "latency_seconds_sum 4.5\n"
              "latency_seconds_count 4\n"
              "# HELP up_seconds Up.\n"
              "# TYPE up_seconds gauge\n"
              "up_seconds 1.5\n");
}

TEST(MetricsRegistryTest, SameNameAndLabelsIsTheSameSeries) {
    MetricsRegistry registry;
    MetricCounter& first = registry.counter("c_total", "C.", {{"a", "1"}});
    // The second call's help text is ignored and the same object comes back; a different label
    // value makes a new series.
    EXPECT_EQ(&first, &registry.counter("c_total", "Other help is ignored.", {{"a", "1"}}));
    EXPECT_NE(&first, &registry.counter("c_total", "C.", {{"a", "2"}}));
    EXPECT_EQ(&registry.histogram("h", "H.", {1, 2}), &registry.histogram("h", "H.", {1, 2}));
    registry.gaugeFunction("g", "G.", [] { return 1.0; });
    // Registering a function gauge again replaces its callback, so render shows 2.
    registry.gaugeFunction("g", "G.", [] { return 2.0; });
    EXPECT_NE(registry.render().find("\ng 2\n"), std::string::npos);
}

TEST(MetricsRegistryTest, RefusesWhatTheFormatCannotCarry) {
    MetricsRegistry registry;
    registry.counter("taken_total", "T.");
    registry.gauge("direct", "D.");
    registry.gaugeFunction("computed", "C.", [] { return 0.0; });
    registry.histogram("h", "H.", {1});
    // Each case names a registration that must throw. The existing series give clashes of kind and
    // of bounds to test against.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"empty name", [&] { registry.counter("", "x"); }},
        {"name with a dash", [&] { registry.counter("a-b", "x"); }},
        {"name starting with a digit", [&] { registry.gauge("1a", "x"); }},
        {"label starting with __", [&] { registry.counter("x_total", "x", {{"__a", "1"}}); }},
        {"label with a colon", [&] { registry.counter("x_total", "x", {{"a:b", "1"}}); }},
        {"label twice", [&] { registry.counter("x_total", "x", {{"a", "1"}, {"a", "2"}}); }},
        {"le on a histogram", [&] { registry.histogram("y", "y", {1}, {{"le", "1"}}); }},
        {"bounds not increasing", [&] { registry.histogram("y", "y", {1, 1}); }},
        {"bound not finite", [&] { registry.histogram("y", "y", {1, INFINITY}); }},
        {"other bounds for a series", [&] { registry.histogram("h", "H.", {2}); }},
        {"counter as gauge", [&] { registry.gauge("taken_total", "T."); }},
        {"gauge as histogram", [&] { registry.histogram("direct", "D.", {1}); }},
        {"direct gauge as function", [&] { registry.gaugeFunction("direct", "D.", [] { return 0.0; }); }},
        {"function gauge as direct", [&] { registry.gauge("computed", "C."); }},
    };
    for (const auto& [name, call] : cases) EXPECT_THROW(call(), std::invalid_argument) << name;
    // A refused registration leaves no series or header behind, so no name with y appears.
    EXPECT_EQ(registry.render().find("y"), std::string::npos) << "nothing refused is shown";
}

TEST(MetricsRegistryTest, EscapesLabelValuesAndHelp) {
    MetricsRegistry registry;
    // HELP escapes backslash and newline; label values also escape the double quote.
    registry.counter("c_total", "Back\\slash and\nline.", {{"path", "a\"b\\c\nd"}});
    EXPECT_EQ(registry.render(),
              "# HELP c_total Back\\\\slash and\\nline.\n"
              "# TYPE c_total counter\n"
              "c_total{path=\"a\\\"b\\\\c\\nd\"} 0\n");
}

TEST(MetricsRegistryTest, WritesNumbersAsPeopleWriteThem) {
    const std::pair<double, const char*> cases[] = {
        {0.0005, "0.0005"}, {2.5, "2.5"}, {1, "1"}, {123456789, "123456789"}, {-0.25, "-0.25"},
        {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {std::nan(""), "NaN"},
    };
    for (const auto& [value, text] : cases) {
        MetricsRegistry registry;
        // The init-capture copies the structured binding into the lambda.
        registry.gaugeFunction("g", "G.", [value = value] { return value; });
        EXPECT_NE(registry.render().find(std::string("\ng ") + text + "\n"), std::string::npos) << text;
    }
    MetricsRegistry registry;
    registry.histogram("h", "H.", {0.0005});
    // Bounds in the le label use the same number format as values.
    EXPECT_NE(registry.render().find("h_bucket{le=\"0.0005\"} 0\n"), std::string::npos);
}

TEST(MetricsRegistryTest, HistogramBucketsHoldValuesAtOrBelowTheirBound) {
    MetricHistogram histogram({0.001, 0.01});
    // With bounds 0.001 and 0.01, the values -1, 0 and 0.001 fall in the first bucket (3). Adding
    // 0.0011 and 0.01 gives 5, and 0.02 reaches only +Inf, giving 6. NaN is left out of both count
    // and sum.
    for (double value : {-1.0, 0.0, 0.001, 0.0011, 0.01, 0.02, std::nan("")}) histogram.observe(value);
    const MetricHistogram::Snapshot shot = histogram.snapshot();
    EXPECT_EQ(shot.cumulative, (std::vector<uint64_t>{3, 5, 6}));
    EXPECT_EQ(shot.count, 6u) << "NaN is not counted";
    EXPECT_NEAR(shot.sum, -1.0 + 0.001 + 0.0011 + 0.01 + 0.02, 1e-12);
}

TEST(MetricsRegistryTest, AFunctionThatThrowsShowsNaNAndTheRestStays) {
    MetricsRegistry registry;
    // Even a throw of an int, not a std::exception, is caught, and the gauge shows NaN.
    registry.gaugeFunction("bad", "B.", []() -> double { throw 1; });
    registry.counter("after_total", "A.").add(2);
    const std::string text = registry.render();
    EXPECT_NE(text.find("\nbad NaN\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nafter_total 2\n"), std::string::npos) << text;
}

TEST(MetricsRegistryTest, AFamilyIsReadWholeAtEachRender) {
    MetricsRegistry registry;
    std::vector<MetricSample> jobs;
    // The callback captures jobs by reference, so each render sees the vector as it is then.
    registry.gaugeFamily("last_seconds", "Last.", [&jobs] { return jobs; });
    registry.counterFamily("broken_total", "Broken.", []() -> std::vector<MetricSample> { throw 1; });
    // Without series the family still says what it is.
    EXPECT_EQ(registry.render(),
              "# HELP last_seconds Last.\n# TYPE last_seconds gauge\n"
              "# HELP broken_total Broken.\n# TYPE broken_total counter\n");
    // The sample labelled __bad breaks the label rules, so only that sample is dropped. The others
    // render, with their quotes escaped.
    jobs = {{{{"job", "Send \"all\""}}, 1700000000}, {{{"__bad", "x"}}, 1}, {{{"job", "Clean"}}, 0.5}};
    EXPECT_EQ(registry.render(),
              "# HELP last_seconds Last.\n# TYPE last_seconds gauge\n"
              "last_seconds{job=\"Send \\\"all\\\"\"} 1700000000\n"
              "last_seconds{job=\"Clean\"} 0.5\n"
              "# HELP broken_total Broken.\n# TYPE broken_total counter\n");
    // A family and series of its own do not mix.
    EXPECT_THROW(registry.gauge("last_seconds", "L."), std::invalid_argument);
    registry.gauge("direct", "D.");
    EXPECT_THROW(registry.gaugeFamily("direct", "D.", [] { return std::vector<MetricSample>(); }),
                 std::invalid_argument);
    EXPECT_THROW(registry.counterFamily("last_seconds", "L.", [] { return std::vector<MetricSample>(); }),
                 std::invalid_argument);
}

TEST(MetricsRegistryTest, ReadingsRunOnceBeforeEachRender) {
    MetricsRegistry registry;
    int readings = 0;
    double figure = 0;
    // Readings run before any family, in registration order. The first render sets readings to 1
    // and figure to 10, so a shows 10 and b 11. The second reading throws, yet render still goes
    // on.
    registry.readBeforeEachRender([&] { figure = ++readings * 10; });
    registry.readBeforeEachRender([] { throw 1; });
    registry.gaugeFamily("a", "A.", [&figure] { return std::vector<MetricSample>{{{}, figure}}; });
    registry.gaugeFamily("b", "B.", [&figure] { return std::vector<MetricSample>{{{}, figure + 1}}; });
    EXPECT_EQ(registry.render(), "# HELP a A.\n# TYPE a gauge\na 10\n# HELP b B.\n# TYPE b gauge\nb 11\n");
    EXPECT_NE(registry.render().find("\na 20\n"), std::string::npos);
    // Two renders gave two readings: one per render, not one per family.
    EXPECT_EQ(readings, 2);
}

TEST(JobOutcomesTest, EachJobShowsItsLastSuccessAndFailure) {
    JobOutcomes outcomes;
    EXPECT_TRUE(outcomes.lastSuccesses().empty());
    // For each job, only the latest time of each outcome is kept.
    outcomes.record("Send", true, 100);
    outcomes.record("Send", false, 160);
    outcomes.record("Send", true, 220);
    outcomes.record("Clean", false, 50);
    const auto shown = [](const std::vector<MetricSample>& samples) {
        std::vector<std::pair<std::string, double>> result;
        for (const MetricSample& sample : samples) result.emplace_back(sample.labels.at(0).second, sample.value);
        return result;
    };
    using Shown = std::vector<std::pair<std::string, double>>;
    // Samples come ordered by job name, not by record order. A job that never succeeded shows 0.
    EXPECT_EQ(shown(outcomes.lastSuccesses()), (Shown{{"Clean", 0}, {"Send", 220}}));
    EXPECT_EQ(shown(outcomes.lastFailures()), (Shown{{"Clean", 50}, {"Send", 160}}));
    EXPECT_EQ(outcomes.lastFailures().at(0).labels.at(0).first, "job_name");
    // The names are bounded; the jobs known go on being recorded.
    for (size_t i = 0; i < JobOutcomes::kMaxJobs; ++i) outcomes.record("job" + std::to_string(i), true, 1);
    EXPECT_EQ(outcomes.lastSuccesses().size(), JobOutcomes::kMaxJobs);
    outcomes.record("Send", true, 300);
    // Ordered by name, Send sorts before every job name in lowercase, so it sits at index 1 with
    // its new time.
    EXPECT_EQ(shown(outcomes.lastSuccesses()).at(1), (std::pair<std::string, double>{"Send", 300}));
}

TEST(MetricsRegistryTest, CountsFromManyThreadsAreExact) {
    MetricsRegistry registry;
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&registry] {
            // Registering from every thread at once yields the one series too.
            MetricCounter& counter = registry.counter("n_total", "N.");
            MetricGauge& gauge = registry.gauge("g", "G.");
            MetricHistogram& histogram = registry.histogram("h", "H.", {0.5});
            for (int i = 0; i < kEach; ++i) {
                counter.add();
                gauge.add();
                gauge.subtract(2);
                // Half of the observations are 0.25 and half are 1.0.
                histogram.observe(i % 2 == 0 ? 0.25 : 1.0);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(registry.counter("n_total", "N.").value(), uint64_t{kThreads} * kEach);
    // Each iteration adds 1 and subtracts 2, so 8 × 20000 iterations leave -160000.
    EXPECT_EQ(registry.gauge("g", "G.").value(), -int64_t{kThreads} * kEach);
    const MetricHistogram::Snapshot shot = registry.histogram("h", "H.", {0.5}).snapshot();
    // Of 160000 observations, the 80000 of 0.25 are at or below 0.5, and all fall under +Inf.
    EXPECT_EQ(shot.cumulative, (std::vector<uint64_t>{uint64_t{kThreads} * kEach / 2, uint64_t{kThreads} * kEach}));
    // The sum is 80000 × 0.25 plus 80000 × 1.0, which is 80000 × 1.25 = 100000.
    EXPECT_DOUBLE_EQ(shot.sum, kThreads * kEach / 2 * 1.25);
}

TEST(ServerMetricsTest, DeclaresEverySeriesAtZero) {
    ServerMetrics metrics;
    // Every fixed series is present at zero before anything happens.
    const std::string text = metrics.registry().render();
    for (const char* series : {
             "ulmaro_files_received_total{kind=\"data\"} 0",
             "ulmaro_files_received_total{kind=\"archiver\"} 0",
             "ulmaro_files_received_total{kind=\"product\"} 0",
             "ulmaro_files_received_total{kind=\"status\"} 0",
             "ulmaro_bytes_received_total 0",
             "ulmaro_files_refused_total{reason=\"no_space\"} 0",
             "ulmaro_files_refused_total{reason=\"failed\"} 0",
             "ulmaro_files_refused_total{reason=\"checksum\"} 0",
             "ulmaro_files_refused_total{reason=\"budget\"} 0",
             "ulmaro_sync_failures_total 0",
             "ulmaro_last_stored_timestamp_seconds 0",
             "ulmaro_checksum_resends_total 0",
             "ulmaro_connections_accepted_total 0",
             "ulmaro_connections_refused_total{reason=\"not_allowed\"} 0",
             "ulmaro_connections_refused_total{reason=\"over_limit\"} 0",
             "ulmaro_connections_refused_total{reason=\"no_descriptors\"} 0",
             "ulmaro_connections_open 0",
             "ulmaro_sync_duration_seconds_bucket{le=\"+Inf\"} 0",
             "ulmaro_sync_duration_seconds_count 0",
             "ulmaro_cron_job_runs_total 0",
             "ulmaro_cron_job_failures_total 0",
             "ulmaro_cron_job_timeouts_total 0",
             "ulmaro_client_info_records 0",
             "ulmaro_core_rebuilds_total 0",
             "ulmaro_healthy 0",
             "ulmaro_uptime_seconds ",
             // Families whose series come with the jobs that run.
             "# TYPE ulmaro_job_last_success_timestamp_seconds gauge",
             "# TYPE ulmaro_job_last_failure_timestamp_seconds gauge",
             "process_cpu_seconds_total ",
             "process_open_fds ",
             "process_max_fds ",
             "process_resident_memory_bytes ",
             "process_virtual_memory_bytes ",
             "process_start_time_seconds ",
             "process_threads ",
         }) {
        EXPECT_NE(text.find(std::string("\n") + series), std::string::npos) << series;
    }
    metrics.filesReceived(ServerMetrics::FileKind::Archiver).add(2);
    metrics.filesReceived(ServerMetrics::FileKind::LicenseStatus).add();
    // filesStored sums the received counts over the kinds, here 2 + 1.
    EXPECT_EQ(metrics.filesStored(), 3u);
}

// Each server's metrics are its own: what one counts, the other's page never shows.
TEST(ServerMetricsTest, TwoServersCountApart) {
    ServerMetrics first;
    // Given a version and a revision, the server adds a build_info series; the default constructor
    // adds none.
    ServerMetrics second("1.2.3", "abc123");
    first.filesReceived(ServerMetrics::FileKind::Data).add(2);
    second.connectionsOpen().add();
    EXPECT_EQ(second.filesStored(), 0u);
    EXPECT_EQ(first.connectionsOpen().value(), 0);
    const std::string firstPage = first.registry().render();
    const std::string secondPage = second.registry().render();
    EXPECT_NE(firstPage.find("\nulmaro_files_received_total{kind=\"data\"} 2\n"), std::string::npos);
    EXPECT_NE(secondPage.find("\nulmaro_files_received_total{kind=\"data\"} 0\n"), std::string::npos);
    EXPECT_NE(secondPage.find("\nulmaro_connections_open 1\n"), std::string::npos);
    // The program's shows its build first.
    EXPECT_EQ(secondPage.rfind("# HELP ulmaro_build_info ", 0), 0u) << secondPage.substr(0, 200);
    EXPECT_NE(secondPage.find("\nulmaro_build_info{version=\"1.2.3\",revision=\"abc123\"} 1\n"), std::string::npos);
    EXPECT_EQ(firstPage.find("ulmaro_build_info"), std::string::npos);
}

// The process figures of a scrape come from one reading of /proc, taken anew
// for each scrape, whether it could be read or not.
TEST(ServerMetricsTest, EachScrapeReadsTheProcessOnce) {
    ServerMetrics metrics;
    UlmaroTest::FaultyFileSystem fs;
    const std::string first = metrics.registry().render();
    // Each render opens /proc/self/stat exactly once.
    EXPECT_EQ(fs.count(UlmaroTest::FileCall::Open, "/proc/self/stat"), 1);
    EXPECT_NE(first.find("\nprocess_threads "), std::string::npos);
    metrics.registry().render();
    EXPECT_EQ(fs.count(UlmaroTest::FileCall::Open, "/proc/self/stat"), 2);
    fs.fail(UlmaroTest::FileCall::Open, EACCES, "/proc/stat");
    const std::string unreadable = metrics.registry().render();
    EXPECT_EQ(fs.count(UlmaroTest::FileCall::Open, "/proc/self/stat"), 3);
    // /proc/stat is also opened once per render, and the count includes the failed open.
    EXPECT_EQ(fs.count(UlmaroTest::FileCall::Open, "/proc/stat"), 3);
    // Shown as no series, not as figures of an earlier scrape.
    EXPECT_EQ(unreadable.find("\nprocess_threads "), std::string::npos);
    EXPECT_NE(unreadable.find("# TYPE process_threads gauge\n"), std::string::npos);
}
