#include "wine_session.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/error.hpp"
#include "temp_files.hpp"

namespace tamrixisp::testing {

std::string sandbox_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        throw Error(std::string(name) + " is unset: run under scripts/wine-sandbox.sh (ctest --preset windows)");
    return value;
}

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void run_shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw Error("failed: " + command);
}

std::string windows_path(const std::string& path) {
    std::string text = "Z:" + path;
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

namespace {

// Each mapped port's link in dosdevices (com4 for COM4), which the device manager makes as it
// makes the port, its SERIALCOMM entry with it, a moment after the session has started.
bool links_made(const std::string& prefix, const std::vector<std::pair<std::string, std::string>>& ports,
                std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto made = [&] {
        return std::ranges::all_of(ports, [&](const auto& port) {
            auto link = port.first;
            std::ranges::transform(link, link.begin(), [](unsigned char c) { return std::tolower(c); });
            return std::filesystem::is_symlink(prefix + "/dosdevices/" + link);
        });
    };
    while (!made()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

void map_ports(const std::vector<std::pair<std::string, std::string>>& ports) {
    const std::string prefix = sandbox_variable("WINEPREFIX"), wine = sandbox_variable("TAMRIXISP_WINE");
    const std::string new_session = shell_quoted(sandbox_variable("TAMRIXISP_WINE_SESSION")) + " --new-session";
    for (const auto& entry : std::filesystem::directory_iterator(prefix + "/dosdevices"))
        if (entry.path().filename().string().starts_with("com")) std::filesystem::remove(entry.path());
    TempDir dir;
    std::string reg = "REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n";
    for (const auto& [port, device] : ports) reg += "\"" + port + "\"=\"" + device + "\"\n";
    const auto file = dir.write("ports.reg", reg);
    run_shell(shell_quoted(wine) + " reg import " + shell_quoted(file) + " >" + shell_quoted(dir.path("reg.log")) +
              " 2>&1 || { cat " + shell_quoted(dir.path("reg.log")) + " >&2; false; }");
    // Once, on a loaded machine, a new session made none of the ports and never did: the
    // window then found no port, and its test waited for a chip that was never opened. Such a
    // session is started once more; a second one fails the test.
    for (int start = 1;; ++start) {
        run_shell(new_session);
        if (links_made(prefix, ports, std::chrono::seconds(10))) return;
        if (start == 2) throw Error("Wine's device manager made no link in dosdevices for the Ports key's COM ports");
        std::cerr << "map_ports: the new Wine session made no link for the COM ports; starting it once more\n";
    }
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace tamrixisp::testing
