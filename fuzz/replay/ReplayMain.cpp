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

struct Target {
    UlmaroFuzz::Replay::Entry entry;
    UlmaroFuzz::Replay::Deepest deepest;
    size_t stackBytes;
};

std::map<std::string, Target>& targets() {
    static std::map<std::string, Target> enrolled;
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

bool UlmaroFuzz::Replay::enrol(const char* name, Entry entry, Deepest deepest, size_t stackBytes) {
    targets()[name] = Target{entry, deepest, stackBytes};
    return true;
}

int main(int argc, char** argv) {
    if (argc < 3 || targets().count(argv[1]) == 0) {
        std::fprintf(stderr, "usage: %s TARGET FILE-OR-DIRECTORY...\ntargets:", argv[0]);
        for (const auto& [name, entry] : targets()) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    const Target target = targets()[argv[1]];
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
        std::fprintf(stderr, "%s", file.c_str());
        // A copy of its own, never null, as libFuzzer gives: a read past the end shows.
        const std::unique_ptr<uint8_t[]> input(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
        std::copy(bytes.begin(), bytes.end(), input.get());
        const size_t before = target.deepest();
        target.entry(input.get(), bytes.size());
        // Where an input went deeper than any before it, how deep.
        const size_t after = target.deepest();
        if (after > before) std::fprintf(stderr, " (stack %zu KiB)", (after + 1023) / 1024);
        std::fprintf(stderr, "\n");
    }
    // Nothing measured: no input went below the margin kept for the measuring frames.
    const std::string deepest =
        target.deepest() == 0 ? std::string("under 24") : std::to_string((target.deepest() + 1023) / 1024);
    std::printf("%s: %zu inputs replayed, deepest stack %s KiB of %zu\n", argv[1], files.size(), deepest.c_str(),
                target.stackBytes / 1024);
    return 0;
}
