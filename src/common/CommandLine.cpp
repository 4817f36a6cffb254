/*
 * Builds and splits the command lines of programs the server starts. buildCommandLine adds quotes
 * only when the path holds a blank and does not already begin with a double quote.
 * splitCommandLine reads the program name with no escapes. It then walks the rest as a small state
 * machine over a word buffer, an in-word flag and a quoted flag.
 */
#include "common/CommandLine.h"

namespace Ulmaro {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string buildCommandLine(const std::string& path, const std::string& arguments) {
    std::string line;
    const bool hasBlank = path.find_first_of(" \t") != std::string::npos;
    // A path that already begins with a quote is kept as it is, so a caller's quoting is never
    // doubled; only an unquoted path with a blank gets wrapped.
    if (hasBlank && (path.empty() || path[0] != '"')) {
        line = "\"" + path + "\"";
    } else {
        line = path;
    }
    if (!arguments.empty()) line += " " + arguments;
    return line;
}

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    const size_t length = commandLine.size();
    size_t i = 0;
    while (i < length && isBlank(commandLine[i])) ++i;
    // A line of blanks alone gives an empty vector, without even a program name.
    if (i == length) return words;

    // The program name knows no escapes.
    std::string program;
    if (commandLine[i] == '"') {
        ++i;
        while (i < length && commandLine[i] != '"') program += commandLine[i++];
        // Skips the closing quote; when there is none, the rest of the line is the program name.
        if (i < length) ++i;
    } else {
        while (i < length && !isBlank(commandLine[i])) program += commandLine[i++];
    }
    words.push_back(program);

    std::string word;
    // inWord is set by a quote too, so an empty "" pair still yields one empty argument.
    bool inWord = false;
    bool quoted = false;
    while (i < length) {
        const char c = commandLine[i];
        if (isBlank(c) && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            ++i;
            continue;
        }
        inWord = true;
        if (c == '\\') {
            size_t backslashes = 0;
            while (i < length && commandLine[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < length && commandLine[i] == '"') {
                // Example: three backslashes before a quote give one backslash and a literal
                // quote, which is consumed; four give two backslashes and leave the quote to
                // toggle quoting.
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word += '"';
                    ++i;
                }
            } else {
                word.append(backslashes, '\\');
            }
            continue;
        }
        if (c == '"') {
            // Only inside quotes does "" give one literal quote; the quoted state stays on.
            if (quoted && i + 1 < length && commandLine[i + 1] == '"') {
                word += '"';
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        word += c;
        ++i;
    }
    if (inWord) words.push_back(word);
    return words;
}

}  // namespace Ulmaro
