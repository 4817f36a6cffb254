/*
 * Gives file errors their text from a table of codes, and extracts the reason part of an extra
 * text that begins with a file path.
 */
#include "common/FileException.h"

#include <iterator>

namespace Ulmaro {

std::string FileException::describe() const {
    // Codes absent from the table, such as 27, describe as an unknown error.
    static const CodeRow kRows[] = {
        {0, "FL_NONE", "No exception!"},
        {1, "FL_MEM", "Insufficient memory available."},
        {2, "FL_EXISTS_NOT", "File does not exist."},
        {3, "FL_EXISTS", "File already exists."},
        {4, "FL_IS_OPEN", "File is open."},
        {5, "FL_CANNOT_OPEN", "File cannot be opened."},
        {6, "FL_IS_CLOSED", "File is closed."},
        {7, "FL_CANNOT_CLOSE", "Unable to close file."},
        {8, "FL_ACCESS_COMB", "Illegal combination of access flaggs."},
        {9, "FL_CANNOT_READ", "File is not opened for reading."},
        {10, "FL_READ", "Unable to read."},
        {11, "FL_CANNOT_WRITE", "File is not opened for writing."},
        {12, "FL_WRITE", "Unable to write."},
        {13, "FL_FLUSH", "Unable to flush buffer."},
        {14, "FL_EOF", "End of file."},
        {15, "FL_POSITION", "Illegal position."},
        {16, "FL_CANNOT_UNLOCK", "Unable to unlock file."},
        {17, "FL_CANNOT_LOCK", "Unable to lock file."},
        {18, "FL_IS_LOCKED", "Someone else has locked the file."},
        {19, "FL_CANNOT_COPY", "Unable to copy file."},
        {20, "FL_RENAME", "Failed to rename."},
        {21, "FL_REMOVE", "Failed to remove."},
        {22, "FL_CREATE_DIR", "Failed to create directory."},
        {23, "FL_GET_DIR", "Failed to get current directory."},
        {24, "FL_NO_DIR", "Not a directory."},
        {25, "FL_SPACE", "Unable to obtain free disk space."},
        {26, "FL_ACCESS", "Unable to access file."},
        {28, "FL_ERROR", "An error occurred. (No changes made.)"},
    };
    return describeFromTable("File", kRows, std::size(kRows));
}

std::string FileException::reasonFor(const std::string& path) const {
    const std::string text = getExtraText();
    // Only an extra text that starts with the path is split. Any other text, and any text when the
    // path is empty, comes back whole.
    if (path.empty() || text.compare(0, path.size(), path) != 0) return text;
    const std::string reason = text.substr(path.size());
    // A separator right after the path is dropped. With path "a.cfg", the text "a.cfg: Permission
    // denied" gives "Permission denied", which is the form FileBase::requirePresent builds.
    for (const std::string separator : {"-->", ": "}) {
        if (reason.compare(0, separator.size(), separator) == 0) return reason.substr(separator.size());
    }
    // A text that is just the path gives the code's description; a remainder without a separator
    // comes back as it is.
    return reason.empty() ? describe() : reason;
}

}  // namespace Ulmaro
