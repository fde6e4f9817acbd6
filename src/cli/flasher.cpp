#include "cli/flasher.hpp"

#include <initializer_list>
#include <optional>
#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>

#include "bootloader/error.hpp"
#include "bootloader/programmer.hpp"
#include "cli/number_text.hpp"
#include "files/files.hpp"
#include "intelhex/intelhex.hpp"

namespace tamrixisp {
namespace {

struct Options {
    bool unlock = false;
    bool lock = false;
    bool erase = false;
    bool flash_given = false;
    bool hex_given = false;
    std::string flash;
    std::string hex;

    bool any_action() const { return unlock || lock || erase || !flash.empty() || !hex.empty(); }
};

// A status line: the pieces joined by one space each.
void say(std::ostream& out, std::initializer_list<std::string_view> pieces) {
    std::string line;
    for (const auto piece : pieces) {
        if (!line.empty()) line += ' ';
        line += piece;
    }
    line += '\n';
    out << line << std::flush;
}

void say_error(std::ostream& err, const std::exception& error) {
    const std::string line = std::string("ERROR: ") + error.what() + "!\n";
    err.write(line.data(), static_cast<std::streamsize>(line.size()));
    err.flush();
}

// Parses the arguments; returns an exit status when the run ends here (help, usage error).
std::optional<int> parse(const std::vector<std::string>& args, Options& options, FlasherEnv env) {
    CLI::App app{"Minimal command line interface for TAMRIX ISP", "tamrixisp"};
    const auto formatter = std::make_shared<CLI::Formatter>();
    app.formatter(formatter);
    app.add_flag("-u,--unlock", options.unlock, "unlock chip (remove read protection)");
    app.add_flag("-l,--lock", options.lock, "lock chip (set read protection)");
    app.add_flag("-e,--erase", options.erase, "perform a chip erase (implied with -f)");
    auto* flash = app.add_option("-f,--flash", options.flash, "write BIN file to flash and verify")->type_name("PATH");
    auto* hex = app.add_option("-x,--hex", options.hex, "write HEX file to flash and verify")->type_name("PATH");
    flash->excludes(hex);
    hex->excludes(flash);

    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        env.out << app.help() << std::flush;
        return 0;
    } catch (const CLI::ParseError& e) {
        env.err << formatter->make_usage(&app, app.get_name()) << "tamrixisp: error: "
                << e.what() << "\n"
                << std::flush;
        return 2;
    }
    options.flash_given = flash->count() > 0;
    options.hex_given = hex->count() > 0;
    return std::nullopt;
}

void erase_step(Programmer& isp, const Options& options, FlasherEnv env) {
    if (!isp.readoption()) {
        say(env.out, {"Chip is locked, unlocking and erasing ..."});
        isp.unlock_and_resynchronise();
        say(env.out, {"SUCCESS: Chip is unlocked and erased."});
        return;
    }
    if (options.unlock) say(env.out, {"INFO: Chip is already unlocked."});
    if (options.erase || options.flash_given || options.hex_given) {
        say(env.out, {"Performing chip erase ..."});
        isp.erase();
        say(env.out, {"SUCCESS: Chip is erased."});
    }
}

void flash_binary(Programmer& isp, const std::string& path, FlasherEnv env) {
    say(env.out, {"Flashing", path, "to", isp.chipname, "..."});
    const auto data = read_file(path);
    isp.writeflash(ST_CODE_ADDR, data);
    say(env.out, {"Verifying ..."});
    isp.verifyflash(ST_CODE_ADDR, data);
    say(env.out, {"SUCCESS:", std::to_string(data.size()), "bytes written and verified."});
}

void flash_hex(Programmer& isp, const std::string& path, FlasherEnv env) {
    say(env.out, {"Flashing", path, "to", isp.chipname, "..."});
    if (!path_exists(path)) throw Error("Path to HEX does not exists");
    const auto image = IntelHex::load(path);

    double start = env.clock.now();
    std::uint64_t byte_count = 0;
    for (const auto& segment : image.segments()) {
        const auto bytes = image.bytes(segment.start, segment.end - 1);
        byte_count += bytes.size();
        isp.writeflash(segment.start, bytes);
    }
    say(env.out, {"Write time is around ", shortest_decimal(env.clock.now() - start), " s."});

    say(env.out, {"Verifying ..."});
    start = env.clock.now();
    for (const auto& segment : image.segments())
        isp.verifyflash(segment.start, image.bytes(segment.start, segment.end - 1));
    say(env.out, {"Verify time is around ", shortest_decimal(env.clock.now() - start), " s."});
    say(env.out, {"SUCCESS:", std::to_string(byte_count), "bytes written and verified."});
}

void run_steps(Programmer& isp, const Options& options, FlasherEnv env) {
    say(env.out, {"Getting chip info ..."});
    isp.readinfo();
    say(env.out, {"SUCCESS: Found", isp.chipname, "with bootloader v" + isp.verstr + "."});
    erase_step(isp, options, env);
    if (options.flash_given) flash_binary(isp, options.flash, env);
    if (options.hex_given) flash_hex(isp, options.hex, env);
    if (options.lock) {
        say(env.out, {"Locking chip ..."});
        isp.lock();
        say(env.out, {"SUCCESS: Chip is locked."});
        say(env.out, {"INFO: A power-on reset may need to be performed."});
        isp.close();
    }
    if (isp.is_open()) isp.run();
}

// Names the ports that discovery could not open, one line each, since a port that is
// denied or held elsewhere is the likely reason no chip was found.
void say_unopenable(std::ostream& err, const std::vector<UnopenablePort>& ports) {
    for (const auto& port : ports) say(err, {"INFO: Cannot open", port.port + ":", port.reason});
}

}  // namespace

int _main(const std::vector<std::string>& args, FlasherEnv env) {
    Options options;
    if (const auto status = parse(args, options, env)) return *status;
    if (!options.any_action()) {
        say(env.out, {"No arguments - no action!"});
        return 0;
    }

    std::unique_ptr<Programmer> isp;
    std::vector<UnopenablePort> unopenable;
    try {
        say(env.out, {"Connecting to MCU via USB-to-serial converter ..."});
        isp = Programmer::connect(env.ports, env.clock, &unopenable);
        say(env.out, {"SUCCESS: Connection established via", isp->port + "."});
    } catch (const std::exception& error) {
        say_unopenable(env.err, unopenable);
        say_error(env.err, error);
        return 1;
    }
    try {
        run_steps(*isp, options, env);
    } catch (const std::exception& error) {
        say_error(env.err, error);
        isp->close();
        return 1;
    }
    say(env.out, {"DONE."});
    return 0;
}

}  // namespace tamrixisp
