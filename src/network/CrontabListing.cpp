/*
 * Renders a cron's jobs as a text listing in sections, and starts an active job by its number in
 * that listing. Both paths get the active jobs through the same helper, sorted by next run time
 * with ties kept in the cron's order. So a number shown by getCronTab names the job runJobByNumber
 * picks, as long as the cron's jobs do not change between the two calls. Inactive and special jobs
 * are sorted the same way, while removed jobs keep the cron's order.
 */
#include "network/CrontabListing.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/ProtocolException.h"
#include "cron/Cron.h"
#include "cron/JobSpec.h"
#include "logger/ParamStream.h"
#include "logger/ProtocolMessages.h"
#include "network/ProtocolLog.h"

namespace Ulmaro {

namespace {

// The jobs by next run, earliest first, equal times in the order given. The
// times are read once: the cron's thread may move them while this sorts.
Cron::JobList byNextRun(const Cron::JobList& jobs) {
    std::vector<std::pair<int32_t, SmartPointer<JobSpec>>> timed;
    timed.reserve(jobs.size());
    for (const SmartPointer<JobSpec>& job : jobs) timed.emplace_back(job->getNextRunSeconds(), job);
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Cron::JobList sorted;
    sorted.reserve(timed.size());
    for (auto& entry : timed) sorted.push_back(std::move(entry.second));
    return sorted;
}

// The active jobs as the listing numbers them and a start by number counts them.
Cron::JobList activeJobsOf(Cron& cron) { return byNextRun(cron.listCronTab(true, false, false)); }

// A section header: two hyphens, the title, hyphens up to 52 characters.
std::string sectionHeader(const std::string& title) {
    std::string header = "--" + title;
    // Resize pads with hyphens to 52 characters and cuts a longer header to that length; for
    // example "--Active jobs" is 13 characters and gets 39 hyphens.
    header.resize(52, '-');
    return header + "\n";
}

std::string scheduleLine(const JobSpec& job) {
    return job.getNextRun().toLocalString(false, true) + " " + job.getPeriodText() + " " +
           job.getDescription() + "\n";
}

std::string nameLine(const JobSpec& job) { return "   -" + job.getName() + " (" + job.getDescription() + ")\n"; }

}  // namespace

std::string CrontabListing::getCronTab(Cron* cron, bool showInactive, bool showRemoved) {
    std::string text;
    // Without a cron the listing is just the "No jobs" header.
    if (cron == nullptr) return sectionHeader("No jobs");
    const Cron::JobList active = activeJobsOf(*cron);
    if (!active.empty()) {
        text += sectionHeader("Active jobs");
        // Numbers start at 0 and follow the sorted order, matching the index runJobByNumber
        // accepts.
        for (size_t i = 0; i < active.size(); ++i) text += std::to_string(i) + ": " + scheduleLine(*active[i]);
        text += "\n";
    }
    if (showInactive) {
        const Cron::JobList inactive = byNextRun(cron->listCronTab(false, true, false));
        if (!inactive.empty()) {
            text += sectionHeader("Inactive jobs");
            for (const SmartPointer<JobSpec>& job : inactive) text += "   " + scheduleLine(*job);
            text += "\n";
        }
    }
    const Cron::JobList special = byNextRun(cron->listCronTab(false, false, true));
    if (!special.empty()) {
        text += sectionHeader("Special jobs");
        for (const SmartPointer<JobSpec>& job : special) text += nameLine(*job);
        text += "\n";
    }
    if (showRemoved) {
        const Cron::JobList removed = cron->getRemovedJobs();
        if (!removed.empty()) {
            text += sectionHeader("Jobs not starting again");
            for (const SmartPointer<JobSpec>& job : removed) text += nameLine(*job);
            text += "\n";
        }
    }
    // Reached when every section was empty or not asked for.
    if (text.empty()) text = sectionHeader("No jobs");
    return text;
}

bool CrontabListing::runJobByNumber(Cron& cron, uint32_t index, const ProtocolLog& log) {
    const Cron::JobList active = activeJobsOf(cron);
    // The index counts from 0: with 3 active jobs, indices 0 to 2 are valid and 3 returns false.
    if (index >= active.size()) {
        if (log.wants(2)) {
            log.debug(2, "Was requested to start job no. " + std::to_string(index) + ", but there are only " +
                         std::to_string(active.size()) + " active jobs.");
        }
        return false;
    }
    // Names are unique: starting by name starts the listed job.
    const std::string name = active[index]->getName();
    if (log.wants(4)) log.debug(4, "Running job no. " + std::to_string(index) + " (" + name + "), as requested.");
    std::string reason;
    const int32_t status = cron.runJob(name, &reason);
    // Only status 21 counts as started; any other status logs the error and throws, so false is
    // returned only for an index out of range.
    if (status == 21) return true;
    log.error(ProtocolMessages::JOB_NOT_STARTED, ParamStream().appendString(name).appendString(reason));
    if (log.wants(1)) {
        log.debug(1, "Cron: Unable to run job " + std::to_string(index) + ". Job status=" + std::to_string(status) + ".");
    }
    ULMARO_THROW(ProtocolException, ProtocolException::PR_CANNOT_RUN, name);
}

}  // namespace Ulmaro
