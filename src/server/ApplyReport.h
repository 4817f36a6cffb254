#pragma once

#include <string>
#include <vector>

#include "server/ConfigDiff.h"

namespace Ulmaro {

// What putting one configuration in force did, part by part, as the
// reload's NOTICE tells it: what each part applied, and which changed keys
// the running core keeps as they were until it is built anew (a restart
// request, a restart of the service, or a reload that rebuilds that part).
// Filled by the parts on the thread that applies; not shared.
class ApplyReport {
public:
    // Each part's outcome for the NOTICE; empty when the part had no share.
    // The jobs and logging ("logging and jobs configured").
    std::string configured;
    // The ports served, as ListenerPorts tells them (", port 27070 (was 27071)").
    std::string ports;
    // How received files are stored ("files stored as sent").
    std::string storage;
    // Where the metrics pages are served ("metrics off").
    std::string metrics;
    // Why access lists that cannot be used were kept; empty when the new ones are in force.
    std::string accessError;

    // A key whose new value waits for the core to be built anew.
    void waitsForRestart(const std::string& key);
    const std::vector<std::string>& waiting() const { return waiting_; }
    // The changed keys in force now: every one but those that wait, in the
    // order of the changes.
    std::vector<std::string> tookEffect(const std::vector<ConfigDiff::Change>& changes) const;
    // The parts' outcomes joined ("logging and jobs configured, port 27070,
    // files stored as sent, metrics off"), then "; waiting for a restart:
    // KEY, ..." when a key waits.
    std::string text() const;

private:
    std::vector<std::string> waiting_;
};

}  // namespace Ulmaro
