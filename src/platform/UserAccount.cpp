/*
 * Resolves user and group names to their numeric ids through the reentrant database look-ups, with
 * one shared template that sizes and grows the scratch buffer; each caller writes the id only when
 * the look-up returns 0.
 */
#include "platform/UserAccount.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace Ulmaro::Platform {

namespace {

// A reentrant look-up of the password or group database, its buffer grown
// until the entry fits. 0 and the entry, ENOENT without one, else the error.
template <typename Entry>
int lookUp(int sizeName, int (*call)(const char*, Entry*, char*, size_t, Entry**), const std::string& name,
           Entry& entry, std::vector<char>& buffer) {
    const long suggested = ::sysconf(sizeName);
    // sysconf gives -1 when the system suggests no size, so the buffer then starts at 16384 bytes.
    buffer.resize(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    for (;;) {
        Entry* found = nullptr;
        const int error = call(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit: the buffer doubles, 16384, 32768 and on up to
        // 1048576, and once it reaches that size ERANGE is returned as the error.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0) return error;
        // The call returns 0 both when the name is found and when it is absent, so only a null
        // result pointer tells the two apart.
        return found == nullptr ? ENOENT : 0;
    }
}

}  // namespace

int findUserAccount(const std::string& name, uint32_t& userId) {
    passwd entry{};
    std::vector<char> buffer;
    const int error = lookUp(_SC_GETPW_R_SIZE_MAX, ::getpwnam_r, name, entry, buffer);
    if (error == 0) userId = static_cast<uint32_t>(entry.pw_uid);
    return error;
}

int findGroup(const std::string& name, uint32_t& groupId) {
    group entry{};
    std::vector<char> buffer;
    const int error = lookUp(_SC_GETGR_R_SIZE_MAX, ::getgrnam_r, name, entry, buffer);
    if (error == 0) groupId = static_cast<uint32_t>(entry.gr_gid);
    return error;
}

}  // namespace Ulmaro::Platform
