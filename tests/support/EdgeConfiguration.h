#pragma once

#include <string>

namespace UlmaroTest {

// What a laid-out tree's server.conf gets to become an edge server that runs
// the shipped forwarding job (dist/examples/forward.jobs, copied next to it),
// each text replacing the shipped one it is paired with. The job runs
// hourly, so that only requests start it while a test or benchmark watches,
// and again at once while it finds files, as the example's does;
// it has no limit of runs, which the cron would free only at its next
// collection of ended runs, up to a minute later: the job's own lock keeps
// runs apart.
struct EdgeConfiguration {
    static constexpr const char* kShippedJobs = "jobs(FileName) = \"${root}Configuration/server.jobs\" {}";
    static constexpr const char* kShippedSaveIncoming = "save_incoming(Bool) = \"false\" {}";

    static std::string jobs() {
        return "jobs(FileName) = \"${root}Configuration/forward.jobs\" {\n"
               "    Forward() = \"\" {\n"
               "        operation(JobDef) = \"Forward\" {}\n"
               "        period(TimeSpan) = \"PT1H\" {}\n"
               "        timeout(TimeSpan) = \"PT1H\" {}\n"
               "        repeat-while-busy(Bool) = \"true\" {}\n"
               "        archiver(DirName) = \"${Ulmaro.directories.incoming}archiver/\" {}\n"
               "    }\n"
               "}";
    }
    // Each received file keeps its tag in its name.
    static std::string saveIncoming() {
        return std::string(kShippedSaveIncoming) +
               "\n    incoming() = \"\" {\n        tag-in-name(Bool) = \"true\" {}\n    }";
    }
};

}  // namespace UlmaroTest
