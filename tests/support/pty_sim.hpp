#pragma once
// tamrixisp_sim as a child process on a pseudo-terminal, and a port list that names it,
// so that tests drive the real serial layer without touching the machine's own ports.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "serial/qt_serial.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {

class SimProcess {
public:
    // Starts tamrixisp_sim with the given options and waits for its device path.
    explicit SimProcess(std::vector<std::string> args = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }
    // Blocks until the simulator prints `line` (as its --notify does), skipping others.
    // Throws Error when it ends without printing it, or has not printed it within two
    // minutes: a program that never reaches the chip fails its test instead of holding it.
    void wait_for(const std::string& line);
    // Stops the simulator (if still running) and returns its report: locked, gos, ...
    std::map<std::string, std::string> stop();
    // The flash contents written at stop().
    std::vector<std::uint8_t> flash() const;

private:
    // The next line of the simulator's standard output, or nothing at its end.
    std::optional<std::string> next_line();

    pid_t pid_ = -1;
    TempDir dir_;  // the report and the flash dump
    UniqueFd out_;  // the simulator's standard output, held for its notices
    std::string path_;
};

// The real Qt serial layer, with the port list replaced.
class ListedPorts final : public QtSerialPorts {
public:
    explicit ListedPorts(std::vector<std::string> listed) : names(std::move(listed)) {}
    std::vector<std::string> list() override { return names; }

    std::vector<std::string> names;  // what list() gives; a test may rewrite it, as a replug does
};

}  // namespace tamrixisp::testing
