// Feeds every file it is given (a directory: every regular file below it,
// in name order) to one enrolled target, as libFuzzer replays a corpus.
// What a target finds ends the program as it ends a fuzzer: a sanitizer's
// report or an abort. Exits non-zero on an unknown target or when there
// was no input at all, which would pass a corpus that is not there.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "replay/Replay.h"

namespace fs = std::filesystem;

namespace {

std::map<std::string, UlmaroFuzz::Replay::Entry>& targets() {
    static std::map<std::string, UlmaroFuzz::Replay::Entry> enrolled;
    return enrolled;
}

// The files under a path, in a fixed order: a finding shows the same way each run.
bool collect(const fs::path& path, std::vector<fs::path>& files) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        files.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, error)) return false;
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) found.push_back(it->path());
    }
    if (error) return false;
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

}  // namespace

bool UlmaroFuzz::Replay::enrol(const char* name, Entry entry) {
    targets()[name] = entry;
    return true;
}

int main(int argc, char** argv) {
    if (argc < 3 || targets().count(argv[1]) == 0) {
        std::fprintf(stderr, "usage: %s TARGET FILE-OR-DIRECTORY...\ntargets:", argv[0]);
        for (const auto& [name, entry] : targets()) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    const UlmaroFuzz::Replay::Entry entry = targets()[argv[1]];
    std::vector<fs::path> files;
    for (int i = 2; i < argc; ++i) {
        if (!collect(argv[i], files)) {
            std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "%s: no input to replay\n", argv[1]);
        return 2;
    }
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
            return 2;
        }
        std::fprintf(stderr, "%s\n", file.c_str());
        // A copy of its own, never null, as libFuzzer gives: a read past the end shows.
        const std::unique_ptr<uint8_t[]> input(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
        std::copy(bytes.begin(), bytes.end(), input.get());
        entry(input.get(), bytes.size());
    }
    std::printf("%s: %zu inputs replayed\n", argv[1], files.size());
    return 0;
}
