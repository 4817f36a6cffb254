/*
 * Reads at most kMaxHeaderBytes of a licence-status file, picks out its product and time lines,
 * and checks both values before they become a directory and a file name. read fills a buffer and
 * hands it to parse, which sets the values and their found flags. checkSafe then judges those
 * flags and values through checkComponent, so it gives a meaningful answer only after read or
 * parse.
 */
#include "server/LicenseStatusHeader.h"

#include <vector>

#include "common/StringUtils.h"
#include "platform/FileSystem.h"
#include "server/SafePath.h"

namespace Ulmaro {

Status LicenseStatusHeader::read(Platform::FileSystem& fs, const std::string& path) {
    int fd = -1;
    if (const int error = fs.open(path, Platform::kOpenRead, 0, fd); error != 0) {
        return Status::ioError("it cannot be opened", error);
    }
    Platform::UniqueDescriptor handle(fd, fs);
    std::string text(kMaxHeaderBytes, '\0');
    size_t total = 0;
    // A read may return fewer bytes than asked, so the loop goes on until the buffer is full or a
    // read returns 0. A 100-byte file leaves total at 100, and the resize then drops the unused
    // rest.
    while (total < text.size()) {
        size_t got = 0;
        if (const int error = fs.read(handle.get(), text.data() + total, text.size() - total, got); error != 0) {
            return Status::ioError("it cannot be read", error);
        }
        if (got == 0) break;
        total += got;
    }
    text.resize(total);
    parse(text);
    return Status();
}

void LicenseStatusHeader::parse(const std::string& text) {
    std::vector<std::string> lines;
    split(text, '\n', lines);
    for (std::string& line : lines) {
        removeChar(line, '\r');
        toLower(line);
        // The line is lower-cased first, so "END_HEADER" also stops the scan, and the values reach
        // the caller in lower case.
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
        // Once both are found, a later duplicate cannot overwrite them; a duplicate seen before
        // the other key does replace the earlier value.
        if (hasProduct_ && hasTime_) break;
    }
}

Status LicenseStatusHeader::checkSafe() const {
    if (!hasProduct_) return Status::invalidArgument("the header names no product");
    if (!hasTime_) return Status::invalidArgument("the header names no time");
    if (Status product = checkComponent(product_); !product.ok()) {
        return Status::invalidArgument("the product " + product.message());
    }
    if (Status time = checkComponent(time_); !time.ok()) return Status::invalidArgument("the time " + time.message());
    return Status();
}

Status LicenseStatusHeader::checkComponent(const std::string& value) {
    if (value.empty()) return Status::invalidArgument("is empty");
    if (value.size() > kMaxValueLength) {
        return Status::invalidArgument("is longer than " + std::to_string(kMaxValueLength) + " bytes");
    }
    if (!SafePath::isPlainComponent(value)) return Status::invalidArgument("is not a plain file name");
    return Status();
}

}  // namespace Ulmaro
