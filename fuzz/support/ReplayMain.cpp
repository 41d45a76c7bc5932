// Replays inputs through a fuzz target without libFuzzer (GCC test build): each
// argument is a file (one input), a directory (each file in it is one input) or a
// "*.lines" file (each line is one input). Any crash or sanitizer report fails the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::size_t runOne(const std::string& input) {
    // A copy of its own, so that a read past the end is seen by the sanitizer.
    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    return 1;
}

std::size_t runPath(const std::filesystem::path& path) {
    if (std::filesystem::is_directory(path)) {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) count += runPath(entry.path());
        return count;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (path.extension() != ".lines") return runOne(all.str());
    std::istringstream lines(all.str());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += runOne(line);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) count += runPath(argv[i]);
    std::printf("%zu inputs replayed\n", count);
    return 0;
}
