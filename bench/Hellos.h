#pragma once

#include <cstdio>
#include <random>
#include <string>

// A client's hello for the benchmarks that measure the client-info store.

// A hello of about the size given: facts, then patches and jobs whose names
// are drawn at random, as a real client's lists differ from host to host.
inline std::string helloOf(const std::string& host, size_t size, std::mt19937& random) {
    std::string text = R"({"hostname":")" + host + R"(.corp.example","ip":"10.20.30.40","os":"Windows Server 2019",)"
                       R"("arch":"x64","version":"7.0.1","patches":[)";
    std::uniform_int_distribution<uint32_t> digits(1000000, 9999999);
    for (int n = 0; text.size() < size / 3; ++n) {
        text += std::string(n == 0 ? "" : ",") + "\"KB" + std::to_string(digits(random)) + "\"";
    }
    text += R"(],"jobs":[)";
    static const char* const kWords[] = {"inventory", "usage", "scan", "upload", "collect", "report", "sync"};
    for (int n = 0; text.size() + 40 < size; ++n) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
        text += std::string(n == 0 ? "" : ",") + "\"" + kWords[random() % 7] + "-" + hex + "-" +
                kWords[random() % 7] + "\"";
    }
    return text + "]}";
}

// A hello of about the size given whose bulk is in its facts: an "os" text of
// letters and digits drawn at random, as a hostile client could send.
inline std::string factsHelloOf(const std::string& host, size_t size, std::mt19937& random) {
    static const char kSymbols[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string os;
    while (os.size() + host.size() + 120 < size) os += kSymbols[random() % 36];
    return R"({"hostname":")" + host + R"(.corp.example","ip":"10.20.30.40","os":")" + os +
           R"(","arch":"x64","version":"7.0.1","jobs":["inventory"]})";
}
