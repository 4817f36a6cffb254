#pragma once

#include <string>

namespace Ulmaro {

// The facts about the host that the server reports. Nothing here throws or
// ends the process.
namespace InventoryOps {

struct HostFacts {
    std::string hostName;
    // "amd64", "i386", "ia64", "powerpc", "mips", "alpha"; another machine's
    // own name as uname gives it; "unknown" when that cannot be read.
    std::string architecture;
    // The processed product name; else the kernel's name and release; else "unknown".
    std::string operatingSystem;
};

// False when a fact could not be learnt; the others are filled all the same.
// The host name is $ulmaro_hostname when set, else the machine's (at most 63
// characters).
bool getHostFacts(HostFacts& facts);

// The operating system's product name from os-release, processed; empty
// when there is none.
std::string getProductName();
// Every "Microsoft " removed, every blank made "_", all lower-cased:
// "Ubuntu 22.04.3 LTS" gives "ubuntu_22.04.3_lts".
std::string processProductName(const std::string& name);
// The architecture text of a uname machine name.
std::string architectureOf(const std::string& machine);

}  // namespace InventoryOps

}  // namespace Ulmaro
