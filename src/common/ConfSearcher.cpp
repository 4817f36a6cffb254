/*
 * Implements the lexer's scans over byte positions, each bounded by searchEnd to the text's size
 * and the caller's maximum length. findTokenEnd picks the token kind from its first byte: a blank
 * run, a "#" comment, quoted text, or a word. A word stops at a quote, blank, comment start or
 * delimiter. The helpers return the bound itself when the text ends before the closing byte.
 */
#include "common/ConfSearcher.h"

namespace Ulmaro {

namespace {

size_t searchEnd(const std::string& text, size_t start, size_t maximumLength) {
    // Clamps to the text so the bound never passes its size: size 10, start 8 and maximum 5 give
    // 10.
    const size_t rest = start < text.size() ? text.size() - start : 0;
    return start + (maximumLength < rest ? maximumLength : rest);
}

bool isQuote(char c) { return c == '"' || c == '\''; }

// A quoted token: through the closing quote, a backslash making the next byte
// ordinary; an unclosed quote runs to the end.
size_t quotedEnd(const std::string& text, size_t start, size_t end) {
    const char quote = text[start];
    for (size_t i = start + 1; i < end; ++i) {
        if (text[i] == '\\') {
            // Skips the escaped byte, so a backslashed quote does not close the token.
            ++i;
        } else if (text[i] == quote) {
            return i + 1;
        }
    }
    return end;
}

size_t lineCommentEnd(const std::string& text, size_t start, size_t end, bool dropCarriageReturn) {
    for (size_t i = start; i < end; ++i) {
        if (text[i] != '\n') continue;
        // Only "//" comments pass true; their token leaves out a carriage return before the line
        // feed, while "#" comments keep it.
        if (dropCarriageReturn && i > start && text[i - 1] == '\r') return i - 1;
        return i;
    }
    return end;
}

size_t blockCommentEnd(const std::string& text, size_t start, size_t end) {
    for (size_t i = start + 2; i + 1 < end; ++i) {
        if (text[i] == '*' && text[i + 1] == '/') return i + 2;
    }
    return end;
}

}  // namespace

bool ConfSearcher::isBlank(char c) { return static_cast<signed char>(c) <= 32 && c != '\n'; }

bool ConfSearcher::isDelimiter(char c) {
    switch (c) {
        case '=':
        case '(':
        case ')':
        case '{':
        case '}':
        case '\n':
            return true;
        default:
            return false;
    }
}

size_t ConfSearcher::skipWhitespace(const std::string& text, size_t& count, size_t start,
                                    size_t maximumLength) const {
    const size_t end = searchEnd(text, start, maximumLength);
    count = 0;
    for (size_t i = start; i < end; ++i) {
        if (!isBlank(text[i])) return i;
        ++count;
    }
    // kNoIndex when everything up to the bound is blank; count then holds how many blank bytes
    // there were.
    return kNoIndex;
}

size_t ConfSearcher::findTokenEnd(const std::string& text, bool& valid, size_t start,
                                  size_t maximumLength) const {
    const size_t end = searchEnd(text, start, maximumLength);
    if (start >= end) return kNoIndex;
    const char first = text[start];
    if (isBlank(first)) {
        valid = false;
        size_t i = start + 1;
        while (i < end && text[i] == first) ++i;
        return i;
    }
    valid = true;
    if (first == '#') return lineCommentEnd(text, start, end, false);
    if (isQuote(first)) return quotedEnd(text, start, end);
    for (size_t i = start; i < end; ++i) {
        const char c = text[i];
        const bool atStart = i == start;
        // A quote or blank after word bytes ends the word before it, so the next call reads that
        // byte as the start of its own token.
        if (!atStart && (isQuote(c) || isBlank(c))) return i;
        if (c == '/' && i + 1 < end && (text[i + 1] == '/' || text[i + 1] == '*')) {
            if (!atStart) return i;
            return text[i + 1] == '/' ? lineCommentEnd(text, start, end, true) : blockCommentEnd(text, start, end);
        }
        // A delimiter at the start is a one-byte token; after word bytes it ends the word.
        if (isDelimiter(c)) return atStart ? i + 1 : i;
    }
    return end;
}

bool ConfSearcher::isUnclosedQuote(const std::string& token) {
    if (token.empty() || (token[0] != '"' && token[0] != '\'')) return false;
    // A backslash makes the next byte ordinary, as in findTokenEnd.
    for (size_t i = 1; i < token.size(); ++i) {
        if (token[i] == '\\') {
            ++i;
        } else if (token[i] == token[0]) {
            return false;
        }
    }
    return true;
}

}  // namespace Ulmaro
