#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Ulmaro::Platform {
class FileSystem;
}  // namespace Ulmaro::Platform

namespace Ulmaro {

// The top level of a client-info file read member by member, so that the
// file is never in memory whole: each member's name token and the text of
// its value. Only the plain shape is taken (an object whose members are
// objects, without a trailing comma); anything else is Unusual, and the
// caller leaves the verdict to JsonCpp over the whole file. Used by one thread.
class ClientInfoFileScanner {
public:
    enum class Step { Member, End, Unusual };

    // Reads fd of the file system, which stays the caller's, from where it stands.
    ClientInfoFileScanner(Platform::FileSystem& fs, int fd) : fs_(fs), fd_(fd), block_(kFirstBlockBytes) {}

    // The next member: name receives its name token (quotes and escapes as
    // in the file), value its object's text (comments kept).
    Step next(std::string& name, std::string& value);

private:
    // Blocks grow from the first size to the largest while reads fill them:
    // a file of a few clients costs no megabyte (zeroed, and a mapping of
    // its own in most allocators), a large one is read in large blocks.
    static constexpr size_t kFirstBlockBytes = 64 * 1024;
    static constexpr size_t kMaxBlockBytes = 1024 * 1024;
    // Far beyond a hello's name and member; past them the whole-file reader decides.
    static constexpr size_t kMaxNameBytes = 64 * 1024;
    static constexpr size_t kMaxValueBytes = 64 * 1024 * 1024;

    int peek();
    int take();
    bool fill();
    // Blanks and comments, as JsonCpp skips them with comments allowed.
    void skipBlank();
    // A comment at '/', appended to out; false when it is none.
    bool readComment(std::string& out);
    // A string token from its opening quote, appended to out whole.
    bool readString(std::string& out, size_t limit);
    // An object from its opening brace to the matching one, as text.
    bool readObject(std::string& out);

    Platform::FileSystem& fs_;
    int fd_;
    std::vector<char> block_;
    size_t at_ = 0;
    size_t end_ = 0;
    bool started_ = false;
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace Ulmaro
