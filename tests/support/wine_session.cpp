#include "wine_session.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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

void map_ports(const std::vector<std::pair<std::string, std::string>>& ports) {
    const std::string prefix = sandbox_variable("WINEPREFIX"), wine = sandbox_variable("TAMRIXISP_WINE");
    const std::string server = sandbox_variable("WINESERVER");
    for (const auto& entry : std::filesystem::directory_iterator(prefix + "/dosdevices"))
        if (entry.path().filename().string().starts_with("com")) std::filesystem::remove(entry.path());
    TempDir dir;
    std::string reg = "REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n";
    for (const auto& [port, device] : ports) reg += "\"" + port + "\"=\"" + device + "\"\n";
    const auto file = dir.write("ports.reg", reg);
    // The session before ends first: a server that is just then ending after its last
    // program would drop the import's connection.
    const auto end_session = shell_quoted(server) + " -k; " + shell_quoted(server) + " -w";
    run_shell(end_session);
    run_shell(shell_quoted(wine) + " reg import " + shell_quoted(file) + " >" + shell_quoted(dir.path("reg.log")) +
              " 2>&1 || { cat " + shell_quoted(dir.path("reg.log")) + " >&2; false; }");
    run_shell(end_session);
    // The session's first program leaves Wine's own processes behind, which would write to
    // its streams: that program is this one, with its output elsewhere.
    run_shell(shell_quoted(wine) + " reg query 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' >/dev/null 2>&1 || true");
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
