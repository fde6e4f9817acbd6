// Win32's serial ports listed on the main thread while a worker has one open and talks to
// the chip on it, as the window's Refresh may do during a job. Run under Wine by
// tests/test_windows_program.cpp, with tamrixisp_sim on the COM port given.
//
//   port_listing_probe COMn
//
// The worker keeps the port open and exchanges with the chip until 20 lists have been
// taken. Prints each different list once, in order, as one line of names; then "exchanges N"
// for the exchanges the worker made meanwhile and "lists N"; or "failed: TEXT" for the
// worker's error. Status 0 only when the worker's exchanges went through.

#include <atomic>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bootloader/clock.hpp"
#include "desktop/port_programmer.hpp"
#include "serial/win32_serial.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: port_listing_probe COMn\n";
        return 2;
    }
    const std::string port = argv[1];
    tamrixisp::Win32SerialPorts ports;
    constexpr int LISTS = 20;
    std::atomic<bool> job_over = false;
    std::atomic<int> lists = 0;
    int exchanges = 0;
    std::string failure;
    std::thread worker([&] {
        try {
            const auto isp = tamrixisp::PortProgrammer::connect(ports, tamrixisp::system_clock(), port);
            for (; exchanges == 0 || lists < LISTS; ++exchanges) isp->readinfo();  // Get and Get ID
            isp->close();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        job_over = true;
    });
    std::vector<std::string> last;
    while (!job_over) {
        const auto names = ports.list();
        ++lists;
        if (names == last) continue;
        std::string line;
        for (const auto& name : names) line += (line.empty() ? "" : " ") + name;
        std::cout << line << "\n";
        last = names;
    }
    worker.join();
    if (!failure.empty()) std::cout << "failed: " << failure << "\n";
    std::cout << "exchanges " << exchanges << "\nlists " << lists << std::endl;
    return failure.empty() && lists >= LISTS ? 0 : 1;
}
