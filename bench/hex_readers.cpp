/*
 * Loads a HEX file in a child process, either a fork that calls IntelHex::load or a Python
 * interpreter, and reports time and peak memory. Both children print the same three numbers, so
 * one finish serves them; the peak after loading comes from the kernel's accounting when the child
 * is reaped.
 */
#include "hex_readers.hpp"

#include <sys/resource.h>

#include <sstream>

#include "base/error.hpp"
#include "child.hpp"
#include "firmware/intelhex.hpp"

namespace tamrixisp::bench {
namespace {

// The system's own Python with Debian's package, as a user of that package would load a file.
constexpr const char* PYTHON = "/usr/bin/python3";
// Imports and baseline come before the clock starts. Python evaluates print's arguments from left
// to right, so the time is taken before len counts the bytes.
constexpr const char* PYTHON_LOAD = R"(import resource, sys, time
from intelhex import IntelHex
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
image = IntelHex(sys.argv[1])
print(time.perf_counter() - start, baseline, len(image)))";

double peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

// Both readers print: seconds, baseline peak in KiB, bytes found.
ReaderResult finish(Child child, const std::string& reader, std::uint64_t data_bytes) {
    const Reaped reaped = reap(child.pid);
    std::istringstream result(take_result(child));
    double seconds = 0, baseline_kib = 0;
    std::uint64_t bytes = 0;
    result >> seconds >> baseline_kib >> bytes;
    // Output that cannot be parsed leaves the count at 0, which the message then reports.
    if (!reaped.succeeded || bytes != data_bytes) {
        throw Error(reader + " found " + std::to_string(bytes) + " bytes, not " + std::to_string(data_bytes));
    }
    return {seconds, baseline_kib / 1024.0, reaped.usage.peak_mib};
}

}  // namespace

ReaderResult time_our_reader(const std::string& path, std::uint64_t data_bytes) {
    Child child = fork_child([&] {
        const double baseline = peak_kib();
        const double start = wall_seconds();
        const auto image = IntelHex::load(path);
        // The clock stops before the segments are added up, as counting is no part of loading.
        const double seconds = wall_seconds() - start;
        std::uint64_t bytes = 0;
        for (const auto& segment : image.segments()) bytes += segment.end - segment.start;
        std::ostringstream out;
        out << seconds << ' ' << baseline << ' ' << bytes;
        return out.str();
    });
    return finish(std::move(child), "our reader", data_bytes);
}

ReaderResult time_python_reader(const std::string& path, std::uint64_t data_bytes) {
    return finish(spawn_child({PYTHON, "-c", PYTHON_LOAD, path}), "python3-intelhex", data_bytes);
}

}  // namespace tamrixisp::bench
