/*
 * Splits a client-info file's top-level object into members while reading it in blocks. next
 * drives a byte tokenizer: peek and take read from block_ and refill it through fill, skipBlank
 * steps over blanks and comments, and readString and readObject copy tokens as they stand, within
 * size and depth limits. A read error sets failed_, after which peek gives -1 as at the file's
 * end.
 */
#include "server/ClientInfoFileScanner.h"

#include <algorithm>

#include "platform/FileSystem.h"
#include "server/JsonText.h"

namespace Ulmaro {

ClientInfoFileScanner::Step ClientInfoFileScanner::next(std::string& name, std::string& value) {
    name.clear();
    value.clear();
    skipBlank();
    // The first call expects '{' and may meet the empty object at once; later calls expect ',' or
    // the closing '}'. A trailing comma fails at the name check below.
    if (!started_) {
        started_ = true;
        if (take() != '{') return Step::Unusual;
        skipBlank();
        if (peek() == '}') return Step::End;
    } else {
        const int separator = take();
        if (separator == '}') return Step::End;
        if (separator != ',') return Step::Unusual;
        skipBlank();
    }
    if (peek() != '"' || !readString(name, kMaxNameBytes)) return Step::Unusual;
    skipBlank();
    if (take() != ':') return Step::Unusual;
    skipBlank();
    if (peek() != '{' || !readObject(value)) return Step::Unusual;
    return failed_ ? Step::Unusual : Step::Member;
}

int ClientInfoFileScanner::peek() {
    if (at_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(block_[at_]);
}

int ClientInfoFileScanner::take() {
    const int c = peek();
    if (c >= 0) ++at_;
    return c;
}

bool ClientInfoFileScanner::fill() {
    if (failed_ || ended_) return false;
    // The block doubles only after a read filled it: 64 KiB, 128 KiB, up to 1 MiB.
    if (end_ == block_.size() && block_.size() < kMaxBlockBytes) {
        // Everything read is taken: nothing to keep while it grows.
        block_.clear();
        block_.resize(std::min(2 * block_.capacity(), kMaxBlockBytes));
    }
    size_t got = 0;
    if (fs_.read(fd_, block_.data(), block_.size(), got) != 0) {
        failed_ = true;
        return false;
    }
    at_ = 0;
    end_ = got;
    // A read of zero bytes marks the end, so later peeks give -1 without reading again.
    ended_ = got == 0;
    return got > 0;
}

void ClientInfoFileScanner::skipBlank() {
    for (;;) {
        const int c = peek();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++at_;
        } else if (c == '/') {
            std::string ignored;
            if (!readComment(ignored)) return;
        } else {
            return;
        }
    }
}

bool ClientInfoFileScanner::readComment(std::string& out) {
    out += static_cast<char>(take());
    const int kind = take();
    // The '/' is already taken; without '*' or '/' after it, skipBlank stops and the caller's next
    // token check fails.
    if (kind != '*' && kind != '/') return false;
    out += static_cast<char>(kind);
    int before = 0;
    for (int c = take(); c >= 0; before = c, c = take()) {
        out += static_cast<char>(c);
        if (kind == '*' && before == '*' && c == '/') return true;
        if (kind == '/' && (c == '\n' || c == '\r')) return true;
    }
    // A line comment may end with the file; an unclosed block comment may not.
    return kind == '/';
}

bool ClientInfoFileScanner::readString(std::string& out, size_t limit) {
    out += static_cast<char>(take());
    // The byte after a backslash is copied at once, so an escaped quote does not close the string.
    for (int c = take(); c >= 0 && out.size() < limit; c = take()) {
        out += static_cast<char>(c);
        if (c == '"') return true;
        if (c == '\\') {
            const int escaped = take();
            if (escaped < 0) return false;
            out += static_cast<char>(escaped);
        }
    }
    return false;
}

// Strings and comments are copied whole so that brackets inside them are not counted: {"a":[1]}
// goes to depths 1, 2, 1, 0 and returns true.
bool ClientInfoFileScanner::readObject(std::string& out) {
    int depth = 0;
    while (out.size() < kMaxValueBytes) {
        const int c = peek();
        if (c < 0) return false;
        if (c == '"') {
            if (!readString(out, kMaxValueBytes)) return false;
            continue;
        }
        if (c == '/') {
            if (!readComment(out)) return false;
            continue;
        }
        out += static_cast<char>(take());
        if (c == '{' || c == '[') {
            if (++depth > JsonText::kFileDepth) return false;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return true;
        }
    }
    return false;
}

}  // namespace Ulmaro
