#pragma once
// Our Intel HEX reader and python3-intelhex, each loading the same file in a process of its
// own, so that time and peak memory are the reader's alone.

#include <cstdint>
#include <string>

namespace tamrixisp::bench {

struct ReaderResult {
    double seconds;        // loading the file, start-up excluded
    double baseline_mib;   // the process's peak before loading
    double peak_mib;       // and after
};

// Fails with Error when a reader does not find `data_bytes` bytes in the file.
ReaderResult time_our_reader(const std::string& path, std::uint64_t data_bytes);
ReaderResult time_python_reader(const std::string& path, std::uint64_t data_bytes);

}  // namespace tamrixisp::bench
