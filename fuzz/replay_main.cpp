// Stands in for libFuzzer's main where the build has none (gcc, or clang without the fuzz
// option): each input is handed to the target once, so the corpus runs as an ordinary test.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <vector>

#include "firmware/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// A directory stands for the files in it, sorted, so that a failing run names the same input.
void add_inputs(const fs::path& argument, std::vector<fs::path>& inputs) {
    if (!fs::is_directory(argument)) {
        inputs.push_back(argument);
        return;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(argument))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) add_inputs(argv[i], inputs);
    // An empty corpus would pass while checking nothing.
    if (inputs.empty()) {
        std::cerr << "no inputs to replay\n";
        return 1;
    }
    for (const auto& path : inputs) {
        const auto bytes = tamrixisp::read_file(path.string());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::cout << "replayed " << inputs.size() << " inputs\n";
    return 0;
}
