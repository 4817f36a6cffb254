#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corelib/ParamStream.h"

namespace UlmaroCorelib {

// " @logsrc{file="<name>" line=<line>};" with the part of the path after its
// last "/" or "\".
std::string makeSourceTag(const std::string& path, uint32_t line);

// The core library's exception: a message "@id{text};", its parameters, the
// places it passed and the exceptions that caused it. Not part of the
// Ulmaro::Exception family. A value: copied whole, owned by one thread.
class Exception {
public:
    Exception();
    explicit Exception(const std::string& message);
    Exception(const std::string& message, const std::string& sourceTag, const ParamStream& parameters);
    Exception(const std::string& sourceTag, const Exception& cause);
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    virtual ~Exception() = default;

    const std::string& getName() const { return name_; }
    const std::string& getMessage() const { return message_; }
    const std::u16string& getWideMessage() const { return wideMessage_; }
    const ParamStream& getParameters() const { return parameters_; }
    const std::vector<std::string>& getSourceTags() const { return sourceTags_; }
    const std::vector<Exception>& getCauses() const { return causes_; }

protected:
    void setName(const std::string& name) { name_ = name; }

private:
    std::string name_ = "Exception";
    std::string message_;
    std::u16string wideMessage_;
    ParamStream parameters_;
    std::vector<std::string> sourceTags_;
    std::vector<Exception> causes_;
};

}  // namespace UlmaroCorelib
