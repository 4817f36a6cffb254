#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logger/ConfReader.h"
#include "server/ConfigCheck.h"

namespace Ulmaro {

class DOMNode;

// server.conf and the job-definitions file it names, each read once, with
// what the configuration check found in them. A reload checks these bytes
// and builds the running configuration from the very same ones, so that a
// file changed in between is never half applied. Made whole by read and
// never changed afterwards: safe to share between threads.
class CheckedConfiguration {
public:
    // Reads the file, its tree and its job definitions, and checks them
    // (lookAtFiles as ConfigCheck::check).
    static std::shared_ptr<const CheckedConfiguration> read(const std::string& path, bool lookAtFiles);

    CheckedConfiguration(const CheckedConfiguration&) = delete;
    CheckedConfiguration& operator=(const CheckedConfiguration&) = delete;

    const std::string& path() const { return path_; }
    // Whether the file could be read at all; its text is empty otherwise.
    bool readable() const { return readable_; }
    const std::string& text() const { return text_; }
    const ConfigCheck::JobDefinitionsText& jobs() const { return jobs_; }
    // Root causes first; empty for a configuration without errors.
    const std::vector<ConfigCheck::Finding>& findings() const { return findings_; }
    // What may have been meant otherwise (ConfigCheck::hints); not errors.
    std::vector<ConfigCheck::Finding> hints() const { return ConfigCheck::hints(reader_); }
    // The tree of the text; null when the file could not be read.
    std::shared_ptr<const DOMNode> tree() const { return reader_.getTree(); }
    // A reader of that tree alone, for the settings made from these bytes.
    const ConfReader& reader() const { return reader_; }

private:
    CheckedConfiguration();

    std::string path_;
    bool readable_ = false;
    std::string text_;
    // Its own reader, which logs nowhere: the findings say it all.
    ConfReader reader_;
    ConfigCheck::JobDefinitionsText jobs_;
    std::vector<ConfigCheck::Finding> findings_;
};

}  // namespace Ulmaro
