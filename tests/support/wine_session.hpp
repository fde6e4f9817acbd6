#pragma once
// The Wine session of scripts/wine-sandbox.sh, for the tests that run the Windows build's
// programs from Linux: its variables, its COM ports mapped to pseudo-terminals, and a
// Windows program run in it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "program_run.hpp"

namespace tamrixisp::testing {

// A variable that the sandbox sets; throws Error when it is unset, rather than let Wine loose.
std::string sandbox_variable(const char* name);

std::string shell_quoted(const std::string& text);
// Runs a shell command; throws Error when it fails.
void run_shell(const std::string& command);

// A Linux path as Windows programs in the session name it: Z:\tmp\app.bin.
std::string windows_path(const std::string& path);

// Maps each COM port to its device as a user of Wine does, by a value in the registry's
// Wine\Ports key, and restarts the Wine session, whose device manager reads that key at its
// start: it then lists the ports in SERIALCOMM and opens \\.\COMn on the device. The sandbox
// starts the new session as it started the first (its one wineserver, with the display, and
// its own log for Wine's processes); every Windows program of the session before ends with it.
// Returns once the new session has made every port; throws Error when a second start has not.
void map_ports(const std::vector<std::pair<std::string, std::string>>& ports);

// A Windows program under Wine, with TAMRIXISP_PORTS set to `ports` ("" lists the registry's).
class WindowsProgram {
public:
    explicit WindowsProgram(std::string exe) : program_(sandbox_variable("TAMRIXISP_WINE")), exe_(std::move(exe)) {}

    pid_t start(const std::vector<std::string>& args, const std::string& ports = "", Streams streams = {}) {
        std::vector<std::string> all{exe_};
        all.insert(all.end(), args.begin(), args.end());
        return program_.start(all, ports, streams);
    }
    ProgramRun finish() { return program_.finish(); }
    void type(const std::string& keys) { program_.type(keys); }
    bool wait_for_terminal(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
        return program_.wait_for_terminal(done, limit);
    }
    ProgramRun run(const std::vector<std::string>& args, const std::string& ports = "", Streams streams = {}) {
        start(args, ports, streams);
        return finish();
    }

private:
    Program program_;
    std::string exe_;
};

// True once the process has ended, without collecting it (Program::finish does that).
bool ended_within(pid_t pid, std::chrono::milliseconds limit);

}  // namespace tamrixisp::testing
