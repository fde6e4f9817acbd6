// tamrixisp_bench: how close whole command-line runs come to the limit of the line, and how
// our Intel HEX reader compares with python3-intelhex. It prints figures and judges none of
// them; it fails only when a run does not do its job.

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>

#include "bootloader/constants.hpp"
#include "figures.hpp"
#include "flash_runs.hpp"
#include "hex_readers.hpp"
#include "images.hpp"
#include "many_boards.hpp"
#include "window_runs.hpp"
#include "windows_runs.hpp"
#include "temp_files.hpp"

namespace tamrixisp::bench {
namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

struct Plan {
    std::vector<std::size_t> image_sizes;
    std::vector<std::string> options;  // -f, -x
    std::vector<double> latencies;
    std::vector<double> usb_latencies;  // converter timers, for the raw binaries at no turnaround
    std::size_t hex_data_size;
    std::size_t jobs;  // flashing runs at a time
    std::vector<double> board_lines;  // converter timers (0: none) for several boards at once
    std::vector<std::size_t> board_counts;
    std::size_t window_image;  // the raw binary flashed through each window and its command line
    std::size_t window_runs;   // of each program
};

// The full plan runs three at a time: one after the other its twelve runs would take a
// quarter of an hour, most of it waiting, and each run needs only a few percent of a CPU.
// The windows' runs go one at a time, as their figures are compared to a few percent; in
// --quick a 4 KiB image, whose run is mostly the erase's pause, keeps CI's time.
Plan plan(bool quick) {
    if (quick) return {{64 * KIB}, {"-f"}, {0, 0.001}, {0.001}, 1 * MIB, 1, {0.001}, {1, 2, 4}, 4 * KIB, 1};
    return {{64 * KIB, 512 * KIB}, {"-f", "-x"}, {0, 0.001, 0.016}, {0.001, 0.016}, 16 * MIB, 3, {0, 0.001}, {1, 2, 4},
            64 * KIB, 5};
}

std::string cpu_model() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

void print_machine() {
    utsname system{};
    ::uname(&system);
    std::cout << "Machine: " << ::sysconf(_SC_NPROCESSORS_ONLN) << " CPUs (" << cpu_model() << "), "
              << system.sysname << " " << system.release << "\n\n";
}

std::string image_label(std::size_t size, const std::string& option) {
    return std::to_string(size / KIB) + " KiB " + (option == "-f" ? "bin" : "hex");
}

std::vector<FlashCase> flash_cases(const Plan& plan, const std::string& dir) {
    std::vector<FlashCase> cases;
    for (const auto size : plan.image_sizes) {
        const auto binary = write_binary(dir, std::to_string(size / KIB) + "k.bin", size);
        const auto hex = write_intel_hex(binary, ST_CODE_ADDR);
        for (const auto& option : plan.options)
            for (const auto latency : plan.latencies)
                cases.push_back({image_label(size, option), size, option, option == "-f" ? binary : hex, latency});
        for (const auto usb_latency : plan.usb_latencies)
            cases.push_back({image_label(size, "-f"), size, "-f", binary, 0, usb_latency});
    }
    return cases;
}

// The raw binaries at no turnaround, for the Windows build beside the Linux one.
std::vector<FlashCase> windows_cases(const Plan& plan, const std::string& dir) {
    std::vector<FlashCase> cases;
    for (const auto size : plan.image_sizes) {
        const auto name = std::to_string(size / KIB) + "k-windows.bin";
        cases.push_back({image_label(size, "-f"), size, "-f", write_binary(dir, name, size), 0});
    }
    return cases;
}

// The raw binary that each window and its command line flash, at no turnaround.
FlashCase window_case(const Plan& plan, const std::string& dir) {
    const auto size = plan.window_image;
    return {image_label(size, "-f"), size, "-f", write_binary(dir, std::to_string(size / KIB) + "k-window.bin", size), 0};
}

// The turnaround in ms, or the converter's timer as "USB 16".
std::string line_label(const FlashCase& c) {
    return c.usb_latency > 0 ? "USB " + format("%.0f", c.usb_latency * 1000) : format("%.0f", c.latency * 1000);
}

void print_flash_table(const std::vector<FlashCase>& cases, const std::vector<FlashResult>& results) {
    std::cout << "Whole runs (connect, info, erase, write, verify, GO) at " << BAUD << " baud, 11 bits a byte, "
              << PROGRAM_TIME * 1000 << " ms programming per block\n\n"
              << "| image | latency ms (USB: converter timer) | measured s | bound s | bound / measured | CPU % of wall | peak MiB "
                 "| sim late mean / max us | sim added s | bound / (measured - sim added) |\n"
              << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& r = results[i];
        // Behind a converter a late packet is made up for by the wait for the next one, so the
        // simulator's lateness does not add up on the flasher's clock.
        const bool lateness_adds = cases[i].usb_latency == 0;
        std::cout << "| " << cases[i].image << " | " << line_label(cases[i]) << " | " << format("%.3f", r.measured)
                  << " | " << format("%.3f", r.bound) << " | " << format("%.4f", r.bound / r.measured) << " | "
                  << format("%.2f", r.cpu_share * 100) << " | " << format("%.1f", r.peak_mib) << " | "
                  << format("%.1f", r.late_mean * 1e6) << " / " << format("%.0f", r.late_max * 1e6) << " | "
                  << (lateness_adds ? format("%.3f", r.sim_added) : "-") << " | "
                  << (lateness_adds ? format("%.4f", r.bound / (r.measured - r.sim_added)) : "-") << " |\n";
    }
    std::cout << "\n";
}

bool unlatent_line(const FlashCase& c) { return c.latency == 0 && c.usb_latency == 0; }

// What each latency adds to a run, against the same image at no latency.
void print_latency_cost(const std::vector<FlashCase>& cases, const std::vector<FlashResult>& results) {
    std::map<std::string, double> unlatent;
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (unlatent_line(cases[i])) unlatent[cases[i].image] = results[i].measured;
    std::cout << "| image | latency ms | added s per 64 KiB |\n|---|---:|---:|\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (unlatent_line(cases[i]) || !unlatent.count(cases[i].image)) continue;
        const double per_64k = (results[i].measured - unlatent[cases[i].image]) * (64.0 * KIB) / static_cast<double>(cases[i].size);
        std::cout << "| " << cases[i].image << " | " << line_label(cases[i]) << " | " << format("%.2f", per_64k) << " |\n";
    }
    std::cout << "\n";
}

// 1, 2 and 4 boards at once, 64 KiB each: the batch's bytes per second against one board's.
void compare_many_boards(const Plan& plan, const std::string& dir) {
    constexpr std::size_t SIZE = 64 * KIB;
    const auto binary = write_binary(dir, "boards.bin", SIZE);
    std::cout << "Several boards at once, " << SIZE / KIB << " KiB raw binary each, one flasher process per board\n\n"
              << "| latency ms (USB: converter timer) | boards | wall s | KiB/s of all boards | times one board "
                 "| flashers CPU % of wall | simulators CPU % of wall |\n|---|---:|---:|---:|---:|---:|---:|\n";
    for (const auto usb_latency : plan.board_lines) {
        const FlashCase c{image_label(SIZE, "-f"), SIZE, "-f", binary, 0, usb_latency};
        double one_board = 0;
        for (const auto boards : plan.board_counts) {
            const auto r = flash_boards_at_once(c, boards);
            if (one_board == 0) one_board = r.bytes_per_s / static_cast<double>(boards);
            std::cout << "| " << line_label(c) << " | " << boards << " | " << format("%.3f", r.wall) << " | "
                      << format("%.2f", r.bytes_per_s / KIB) << " | " << format("%.2f", r.bytes_per_s / one_board)
                      << " | " << format("%.2f", r.flashers_cpu / r.wall * 100) << " | "
                      << format("%.2f", r.sims_cpu / r.wall * 100) << " |\n";
        }
    }
    std::cout << "\n";
}

void print_reader_row(const char* name, const ReaderResult& r, double text_mb) {
    std::cout << "| " << name << " | " << format("%.3f", r.seconds) << " | " << format("%.1f", text_mb / r.seconds)
              << " | " << format("%.1f", r.peak_mib) << " | " << format("%.1f", r.baseline_mib) << " |\n";
}

void compare_hex_readers(const Plan& plan, const std::string& dir) {
    const auto binary = write_binary(dir, "reader.bin", plan.hex_data_size);
    const auto hex = write_intel_hex(binary, ST_CODE_ADDR);
    const double text_mb = static_cast<double>(std::filesystem::file_size(hex)) / 1e6;
    const double data_mib = static_cast<double>(plan.hex_data_size) / MIB;
    const auto ours = time_our_reader(hex, plan.hex_data_size);
    const auto python = time_python_reader(hex, plan.hex_data_size);
    std::cout << "Intel HEX reader: " << format("%.0f", data_mib) << " MiB of data in " << format("%.1f", text_mb)
              << " MB of HEX text (16-byte records)\n\n"
              << "| reader | load s | MB/s of text | peak MiB | peak before load MiB |\n|---|---:|---:|---:|---:|\n";
    print_reader_row("tamrixisp", ours, text_mb);
    print_reader_row("python3-intelhex", python, text_mb);
    std::cout << "\nours is " << format("%.0f", python.seconds / ours.seconds) << " times as fast; its peak is "
              << format("%.2f", ours.peak_mib / data_mib) << " times the data size\n";
}

}  // namespace
}  // namespace tamrixisp::bench

int main(int argc, char** argv) {
    using namespace tamrixisp::bench;
    CLI::App app{"Benchmark of whole flashing runs against the line's limit, and of the Intel HEX reader"};
    bool quick = false;
    std::size_t jobs = 0;
    app.add_flag("--quick", quick,
                 "one 64 KiB image at 0 and 1 ms latency and behind a converter with a 1 ms timer, 1, 2 and 4 "
                 "boards at once behind it, one 4 KiB run through the Qt window and one through its command "
                 "line, a 1 MiB HEX file");
    app.add_option("--jobs", jobs, "flashing runs at a time (default 3, with --quick 1)");
    std::string windows_exe;
    app.add_option("--windows", windows_exe,
                   "also run this tamrixisp.exe under Wine beside the Linux program (inside scripts/wine-sandbox.sh)");
    std::string windows_gui, window_driver;
    auto* driver_option =
        app.add_option("--window-driver", window_driver, "the window_driver.exe that works --windows-gui's window");
    app.add_option("--windows-gui", windows_gui,
                   "with --windows, also run this tamrixisp_gui.exe under Wine against tamrixisp.exe (not with "
                   "--quick)")
        ->needs("--windows")
        ->needs(driver_option);
    CLI11_PARSE(app, argc, argv);

    try {
        const tamrixisp::testing::TempDir dir;
        const Plan chosen = plan(quick);
        print_machine();
        const auto cases = flash_cases(chosen, dir.path());
        const auto results = run_flash_cases(cases, jobs ? jobs : chosen.jobs);
        print_flash_table(cases, results);
        print_latency_cost(cases, results);
        compare_many_boards(chosen, dir.path());
        compare_jobs("The Qt window against the command line, from the press of \"Erase && Flash\" (the command's "
                     "start) to GO on the wire and to the job's end, at " + format("%.0f", BAUD) + " baud with no turnaround",
                     window_case(chosen, dir.path()), linux_programs(), chosen.window_runs);
        if (!windows_exe.empty()) compare_windows_build(windows_exe, windows_cases(chosen, dir.path()));
        // Each of its runs restarts the window under Wine, some seconds that CI's short run
        // does without.
        if (!windows_gui.empty() && !quick)
            compare_jobs("The Win32 window against the command line under Wine 8, from the press of \"Erase && Flash\" "
                         "(the command's start) to GO on the wire and to the job's end, at " + format("%.0f", BAUD) +
                             " baud with no turnaround",
                         window_case(chosen, dir.path()), windows_programs(windows_exe, windows_gui, window_driver),
                         chosen.window_runs);
        compare_hex_readers(chosen, dir.path());
    } catch (const std::exception& error) {
        std::cerr << "tamrixisp_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
