#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro::Platform {

// Whether the system knows an account of that name (the password database,
// getpwnam_r); its user id when it does. 0 when found, ENOENT when there is
// no such account, else the error number. Safe from any thread.
int findUserAccount(const std::string& name, uint32_t& userId);
// The same for a group (the group database, getgrnam_r) and its id.
int findGroup(const std::string& name, uint32_t& groupId);

}  // namespace Ulmaro::Platform
