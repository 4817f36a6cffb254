#include "server/LicenseStatusHeader.h"

#include <vector>

#include "common/StringUtils.h"
#include "platform/FileSystem.h"
#include "server/SafePath.h"

namespace Ulmaro {

bool LicenseStatusHeader::read(const std::string& path) {
    Platform::FileSystem& fs = Platform::currentFileSystem();
    int fd = -1;
    if (fs.open(path, Platform::kOpenRead, 0, fd) != 0) return false;
    Platform::UniqueDescriptor handle(fd);
    std::string text(kMaxHeaderBytes, '\0');
    size_t total = 0;
    while (total < text.size()) {
        size_t got = 0;
        if (fs.read(handle.get(), text.data() + total, text.size() - total, got) != 0) return false;
        if (got == 0) break;
        total += got;
    }
    text.resize(total);
    parse(text);
    return true;
}

void LicenseStatusHeader::parse(const std::string& text) {
    std::vector<std::string> lines;
    split(text, '\n', lines);
    for (std::string& line : lines) {
        removeChar(line, '\r');
        toLower(line);
        if (line == "end_header") break;
        if (startsWith(line, "product=")) {
            product_ = line.substr(8);
            trim(product_);
            hasProduct_ = true;
        } else if (startsWith(line, "time=")) {
            time_ = line.substr(5);
            trim(time_);
            hasTime_ = true;
        }
        if (hasProduct_ && hasTime_) break;
    }
}

bool LicenseStatusHeader::isSafe(std::string& reason) const {
    if (!hasProduct_) {
        reason = "the header names no product";
        return false;
    }
    if (!hasTime_) {
        reason = "the header names no time";
        return false;
    }
    std::string why;
    if (!isSafeComponent(product_, why)) {
        reason = "the product " + why;
        return false;
    }
    if (!isSafeComponent(time_, why)) {
        reason = "the time " + why;
        return false;
    }
    return true;
}

bool LicenseStatusHeader::isSafeComponent(const std::string& value, std::string& reason) {
    if (value.empty()) {
        reason = "is empty";
    } else if (value.size() > kMaxValueLength) {
        reason = "is longer than " + std::to_string(kMaxValueLength) + " bytes";
    } else if (!SafePath::isPlainComponent(value)) {
        reason = "is not a plain file name";
    } else {
        return true;
    }
    return false;
}

}  // namespace Ulmaro
