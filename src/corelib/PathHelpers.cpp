/*
 * Checks files through the platform file system, and rewrites path strings in place as
 * "\"-separated keys. normalizePath runs three steps in order: environment references are
 * expanded, "." and ".." segments are collapsed, then the separators are set.
 */
#include "corelib/PathHelpers.h"

#include <algorithm>
#include <vector>

#include "common/StringUtils.h"
#include "corelib/TextHelpers.h"
#include "platform/FileSystem.h"

namespace UlmaroCorelib {

namespace {

// Replaces the reference [begin, end) by the variable's value when the
// variable exists; gives where the search goes on.
size_t expandReference(std::string& path, size_t begin, size_t end, const std::string& name, size_t otherwise) {
    std::string value;
    // An unset variable or an empty name leaves the text as it is. The search then goes on at the
    // caller's position, so "%%" is skipped whole.
    if (name.empty() || !Ulmaro::getEnv(name, value)) return otherwise;
    path.replace(begin, end - begin, value);
    // The search resumes after the inserted value, so a '%' or '$' inside the value is not
    // expanded again. For example, "%A%\x" with A="y%" becomes "y%\x", and the next search starts
    // at index 2.
    return begin + value.size();
}

}  // namespace

bool fileExists(const std::string& path) {
    Ulmaro::Platform::FileStatus status;
    return Ulmaro::Platform::currentFileSystem().pathStatus(path, true, status) == 0;
}

uint64_t getFileSize(const std::string& path) {
    Ulmaro::Platform::FileStatus status;
    if (Ulmaro::Platform::currentFileSystem().pathStatus(path, true, status) != 0) return 0;
    return status.type == Ulmaro::Platform::FileType::Regular ? status.size : 0;
}

void toBackslashes(std::string& path) { std::replace(path.begin(), path.end(), '/', '\\'); }

void expandPathVariables(std::string& path) {
    if (path.empty()) return;
    // Converting first lets a "/" end a $NAME reference, as in "$HOME/docs".
    toBackslashes(path);
    for (size_t open = path.find('%'); open != std::string::npos;) {
        const size_t close = path.find('%', open + 1);
        if (close == std::string::npos) break;
        const std::string name = path.substr(open + 1, close - open - 1);
        open = path.find('%', expandReference(path, open, close + 1, name, close + 1));
    }
    for (size_t dollar = path.find('$'); dollar != std::string::npos;) {
        const size_t slash = path.find('\\', dollar + 1);
        // A '$' with no later separator ends the scan; the rest stays unexpanded.
        if (slash == std::string::npos) break;
        const std::string name = path.substr(dollar + 1, slash - dollar - 1);
        // The separator itself is kept, so "$HOME\docs" becomes the value followed by "\docs".
        dollar = path.find('$', expandReference(path, dollar, slash, name, slash));
    }
    // These compare the whole path, ignoring case: "/C:" has become "\C:" and turns into "C:".
    if (compareIgnoringCase(path, "\\c:") == 0) {
        path = "C:";
    } else if (compareIgnoringCase(path, "\\systemroot") == 0) {
        // No Windows directory here: the query fails and the path stays.
    } else if (path == "\\??") {
        path.clear();
    }
}

void collapsePathDots(std::string& path) {
    if (path.empty()) return;
    toBackslashes(path);
    const bool endsWithSlash = path.back() == '\\';
    const bool startsWithSlash = path.front() == '\\';
    const bool unc = path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
    // Empty pieces are dropped, so leading and doubled separators disappear here. The flags above
    // restore the leading and trailing ones.
    std::vector<std::string> pieces = splitText(path, '\\', 0, true);
    // This is the index of the last piece a ".." may cancel, or -1 for none. For "a\b\..\c", the
    // ".." clears "b" and itself, which gives "a\c".
    int64_t cancellable = -1;
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (pieces[k] == ".") {
            pieces[k].clear();
        } else if (pieces[k] != "..") {
            cancellable = static_cast<int64_t>(k);
        } else if (cancellable < 0 || pieces[static_cast<size_t>(cancellable)] == "..") {
            ++cancellable;
        } else {
            pieces[static_cast<size_t>(cancellable)].clear();
            pieces[k].clear();
            --cancellable;
        }
    }
    std::string result;
    bool first = true;
    for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        if (!result.empty() || startsWithSlash) result += '\\';
        // A UNC path gets its second backslash back: "\\srv\share\." gives "\\srv\share".
        if (first && unc) result += '\\';
        first = false;
        result += piece;
    }
    if (endsWithSlash) result += '\\';
    path = result;
}

void toLongPathName(std::string& path) {
    if (path.empty()) return;
    toBackslashes(path);
}

void normalizePath(std::string& path) {
    // Expanding first means that dots brought in by variable values are collapsed too.
    expandPathVariables(path);
    collapsePathDots(path);
    toLongPathName(path);
}

}  // namespace UlmaroCorelib
