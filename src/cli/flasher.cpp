#include "cli/flasher.hpp"

#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

#include "base/error.hpp"
#include "bootloader/programmer.hpp"
#include "bootloader/steps.hpp"
#include "cli/number_text.hpp"
#include "cli/progress_display.hpp"
#include "firmware/files.hpp"
#include "firmware/image.hpp"
#include "firmware/intelhex.hpp"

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
    bool lock_only() const { return lock && !unlock && !erase && !flash_given && !hex_given; }
};

// The image that -f or -x names, read whole before any port is opened.
struct Image {
    std::optional<std::vector<std::uint8_t>> raw;
    std::optional<IntelHex> hex;
};

// A line: the pieces joined by one space each.
std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string line;
    for (const auto piece : pieces) {
        if (!line.empty()) line += ' ';
        line += piece;
    }
    return line + '\n';
}

// What a run prints: status lines on standard output, the error line on the error stream,
// with the progress display kept beneath them when the error stream is a terminal.
class Console {
public:
    explicit Console(FlasherEnv env) : env_(env), display_(env.err, env.clock, env.progress, env.columns) {}

    void say(std::initializer_list<std::string_view> pieces) { display_.print(env_.out, joined(pieces)); }
    void say_on_err(std::initializer_list<std::string_view> pieces) { display_.print(env_.err, joined(pieces)); }

    // The error line in one write, after the display is gone.
    void say_error(const std::exception& error) {
        display_.end();
        const std::string line = std::string("ERROR: ") + error.what() + "!\n";
        env_.err.write(line.data(), static_cast<std::streamsize>(line.size()));
        env_.err.flush();
    }

    ProgressDisplay& display() { return display_; }
    Clock& clock() { return env_.clock; }

private:
    FlasherEnv env_;
    ProgressDisplay display_;
};

bool takes_value(const CLI::Option* option) { return option->get_items_expected_max() > 0; }

std::string spaced(const std::vector<std::string>& words, std::string_view separator) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : std::string(separator)) + word;
    return text;
}

// The usage line names every option and shows the exclusive ones as one choice:
// "Usage: tamrixisp [-h] [-u] [-l] [-e] [-f PATH | -x PATH]". The help begins with it.
class Formatter final : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string line = "Usage: " + name;
        std::set<const CLI::Option*> shown;
        for (const auto* option : app->get_options()) {
            if (shown.contains(option)) continue;
            std::vector<std::string> choice{usage_of(option)};
            for (const auto* other : option->get_excludes()) {
                choice.push_back(usage_of(other));
                shown.insert(other);
            }
            line += " [" + spaced(choice, " | ") + "]";
        }
        return line + "\n";
    }

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        return make_usage(app, name) + "\n" + make_description(app) + make_groups(app, mode) + "\n" +
               app->get_footer();
    }

private:
    // -u, or --version for an option without a short name.
    static std::string usage_of(const CLI::Option* option) {
        const std::string name = option->get_snames().empty() ? option->get_name() : "-" + option->get_snames().front();
        return takes_value(option) ? name + " " + option->get_type_name() : name;
    }
};

// CLI11 would read -f=app.bin as the path "=app.bin" and fail on a file the user never
// named, so a path never begins with "=" (a file of such a name is ./=app.bin).
void refuse_equals_sign(CLI::Option* option) {
    const std::string flag = "-" + option->get_snames().front(), type = option->get_type_name();
    const std::string forms = flag + " takes its " + type + " as " + flag + " " + type + " or " + option->get_name() +
                              "=" + type;
    option->check([forms](const std::string& path) {
        return path.starts_with('=') ? path + " begins with '=': " + forms + " (a file so named is ./" + path + ")"
                                     : std::string();
    });
}

// The option whose value CLI11 takes from the argument after `arg`: -f, --flash, "--flash="
// or a cluster that ends in one, such as -uf; nullptr if none. A cluster is read letter by
// letter while the letters are flags, as CLI11 reads it (-u-lock is -u then --lock). A
// flag's "=" throws.
const CLI::Option* awaiting_value(const CLI::App& app, std::string arg) {
    while (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
        const auto* option = app.get_option_no_throw(arg.substr(0, 2));
        if (option == nullptr) return nullptr;
        if (takes_value(option)) return arg.size() == 2 ? option : nullptr;
        if (arg.size() == 2) return nullptr;
        arg = "-" + arg.substr(2);
    }
    if (!arg.starts_with("--") || arg.size() == 2) return nullptr;
    const auto equals = arg.find('=');
    const auto* option = app.get_option_no_throw(arg.substr(0, equals));
    if (option == nullptr) return nullptr;
    if (!takes_value(option) && equals != std::string::npos)
        throw CLI::ArgumentMismatch(option->get_name() + " takes no value");
    return takes_value(option) && (equals == std::string::npos || equals + 1 == arg.size()) ? option : nullptr;
}

// Our own pass, for three things that CLI11's public means cannot say. CLI11 takes the
// argument after -f as its value whatever it is, so "-x -l" would drop the lock and fail on
// a file named "-l"; a validator sees the path alone, not whether it came attached
// (--flash=-a.bin, -f-a.bin) or in the next argument, so only here can a value in the next
// argument be refused for beginning with a dash (the path is then written ./-a.bin). CLI11
// reads "--flash=" as --flash with its value still to come, where it is the empty path.
// And disable_flag_override still lets "--lock=true" and "--lock=" through, where a flag
// takes no value at all. Returns the arguments as CLI11 is to read them.
std::vector<std::string> checked_arguments(const CLI::App& app, const std::vector<std::string>& args) {
    std::vector<std::string> checked;
    for (auto arg = args.begin(); arg != args.end(); ++arg) {
        if (*arg == "--") {  // what follows is no option, and no value either
            checked.insert(checked.end(), arg, args.end());
            break;
        }
        checked.push_back(*arg);
        const auto* option = awaiting_value(app, *arg);
        if (option == nullptr) continue;
        if (arg->ends_with('=')) {
            checked.back().pop_back();
            checked.emplace_back();
        } else if (std::next(arg) != args.end()) {
            const auto& value = *++arg;
            if (value.starts_with('-'))
                throw CLI::ArgumentMismatch(option->get_name() + " needs a " + option->get_type_name() + ", not " +
                                            value + " (a path that begins with a dash is given as " +
                                            option->get_name() + "=" + value + ")");
            checked.push_back(value);
        }
    }
    return checked;
}

// CLI11 names the arguments it did not expect last first; here they are named as typed.
std::string unexpected(const CLI::App& app) {
    const auto extras = app.remaining();
    return std::string(extras.size() > 1 ? "The following arguments were not expected: "
                                         : "The following argument was not expected: ") +
           spaced(extras, " ");
}

// Hands CLI11 the arguments as a program's argv, which CLI11 reads in order.
void parse_as_argv(CLI::App& app, const std::vector<std::string>& args) {
    std::vector<const char*> argv{"tamrixisp"};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    app.parse(static_cast<int>(argv.size()), argv.data());
}

// The end of the help: what a run does beyond its options. help2man makes each heading a
// section of the manual page.
constexpr const char* HELP_END = R"(Ports:
  Without TAMRIXISP_PORTS, every serial port that the system lists (such as
  /dev/ttyUSB0, /dev/ttyACM0, /dev/ttyS0) is probed in turn with the
  synchronisation byte, and the first whose bootloader answers is used.

Environment:
  TAMRIXISP_PORTS   the ports to probe instead, in this order, separated by ':'
                    (';' on Windows)
  TAMRIXISP_RESET   the modem line that holds the chip in reset: dtr, rts, or
                    !dtr, !rts for a pin active while the line is cleared
  TAMRIXISP_BOOT    the modem line that selects the bootloader, as for
                    TAMRIXISP_RESET; unset, the lines are not touched

Exit status:
  0                 DONE. was printed, there was nothing to do, or the help or
                    the version was shown
  1                 an error ended the run (its ERROR: line on standard error)
  2                 a usage error
  130, 143          as a shell shows a run ended by SIGINT (Ctrl-C) or SIGTERM,
                    after its stopped line
)";

// Parses the arguments; returns an exit status when the run ends here (help, version,
// usage error).
std::optional<int> parse(const std::vector<std::string>& args, Options& options, FlasherEnv env) {
    CLI::App app{"Minimal command line interface for TAMRIX ISP", "tamrixisp"};
    const auto formatter = std::make_shared<Formatter>();
    app.formatter(formatter);
    app.footer(HELP_END);
    app.set_version_flag("--version", TAMRIXISP_VERSION, "print the program's version and exit");
    app.add_flag("-u,--unlock", options.unlock, "unlock chip (remove read protection)");
    app.add_flag("-l,--lock", options.lock, "lock chip (set read protection)");
    app.add_flag("-e,--erase", options.erase, "perform a chip erase (implied with -f)");
    auto* flash = app.add_option("-f,--flash", options.flash, "write BIN file to flash and verify");
    auto* hex = app.add_option("-x,--hex", options.hex, "write HEX file to flash and verify");
    for (auto* path : {flash, hex}) {
        path->type_name("PATH")->option_text("PATH");  // no "Excludes:" note
        refuse_equals_sign(path);
    }
    flash->excludes(hex);
    hex->excludes(flash);

    const auto usage_error = [&](const std::string& reason) {
        env.err << formatter->make_usage(&app, app.get_name()) << "tamrixisp: error: " << reason << "\n" << std::flush;
        return 2;
    };
    try {
        parse_as_argv(app, checked_arguments(app, args));
    } catch (const CLI::CallForHelp&) {
        env.out << app.help() << std::flush;
        return 0;
    } catch (const CLI::CallForVersion&) {
        env.out << app.get_name() << " " << TAMRIXISP_VERSION << "\n" << std::flush;
        return 0;
    } catch (const CLI::ExtrasError&) {
        return usage_error(unexpected(app));
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    options.flash_given = flash->count() > 0;
    options.hex_given = hex->count() > 0;
    return std::nullopt;
}

EraseRequest erase_request(const Options& options) {
    return {.note_already_unlocked = options.unlock,
            .erase = options.erase || options.flash_given || options.hex_given};
}

// Runs pass(on_progress) as one phase of the display, whose total the pass's blocks count
// up to: a HEX image's segments make one phase, not one each.
template <class Pass>
void shown_phase(ProgressDisplay& display, std::string phase, std::uint64_t total, Pass pass) {
    display.begin(std::move(phase), total);
    pass([&display](std::size_t n) { display.advance(n); });
    display.end();
}

void flash_binary(Programmer& isp, const std::string& path, const std::vector<std::uint8_t>& data, Console& console) {
    console.say({"Flashing", path, "to", isp.chipname, "..."});
    shown_phase(console.display(), "write", data.size(),
                [&](const auto& on_progress) { isp.writeflash_progress(ST_CODE_ADDR, data, on_progress); });
    console.say({"Verifying ..."});
    shown_phase(console.display(), "verify", data.size(),
                [&](const auto& on_progress) { isp.verifyflash(ST_CODE_ADDR, data, on_progress); });
    console.say({written_and_verified(data.size())});
}

void flash_hex(Programmer& isp, const std::string& path, const IntelHex& image, Console& console) {
    auto& clock = console.clock();
    console.say({"Flashing", path, "to", isp.chipname, "..."});
    std::uint64_t byte_count = 0;
    for (const auto& segment : image.segments()) byte_count += image.view(segment).size();

    double start = clock.now();
    shown_phase(console.display(), "write", byte_count, [&](const auto& on_progress) {
        for (const auto& segment : image.segments())
            isp.writeflash_progress(segment.start, image.view(segment), on_progress);
    });
    console.say({"Write time is around ", shortest_decimal(clock.now() - start), " s."});

    console.say({"Verifying ..."});
    start = clock.now();
    shown_phase(console.display(), "verify", byte_count, [&](const auto& on_progress) {
        for (const auto& segment : image.segments()) isp.verifyflash(segment.start, image.view(segment), on_progress);
    });
    console.say({"Verify time is around ", shortest_decimal(clock.now() - start), " s."});
    console.say({written_and_verified(byte_count)});
}

// The note drawn while the chip erases its flash, which takes a second or more.
void note_wait(ProgressDisplay& display, Wait wait) {
    display.note(wait == Wait::Erase ? "waiting about 1 s for the erase ..."
                                     : "waiting for the unlock, which erases the flash ...");
}

// -l alone needs no unlock, which would erase the firmware only to lock the chip again: a
// chip whose option bytes are refused twice is taken as locked already.
bool already_locked(Programmer& isp) { return !isp.readoption() && !isp.readoption(); }

void run_steps(Programmer& isp, const Options& options, const Image& image, Console& console) {
    const LogFn log = [&](const std::string& line) { console.say({line}); };
    get_chip_info(isp, log);
    // With -l alone, unlock_or_erase would leave an unlocked chip as it is; only a locked one
    // needs the decision of its own.
    if (!options.lock_only()) {
        unlock_or_erase(isp, log, erase_request(options), [&](Wait wait) { note_wait(console.display(), wait); });
    } else if (already_locked(isp)) {
        console.say({"INFO: Chip is already locked; left as it is."});
        isp.close();
        return;
    }
    if (image.raw) flash_binary(isp, options.flash, *image.raw, console);
    if (image.hex) flash_hex(isp, options.hex, *image.hex, console);
    if (options.lock) {
        console.say({"Locking chip ..."});
        isp.lock();
        console.say({"SUCCESS: Chip is locked."});
        console.say({"INFO: A power-on reset may need to be performed."});
        isp.close();
    }
    if (isp.is_open()) isp.run();
}

// Names the ports that discovery passed over, in probe order, with why: one that is denied
// or held elsewhere, or one that did not answer as a bootloader, is the likely reason no
// chip was found.
void say_skipped(Console& console, const std::vector<SkippedPort>& ports) {
    for (const auto& port : ports) console.say_on_err({skipped_port_line(port)});
}

// Reads the file that -f or -x names; throws Error as the file system or the HEX reader
// does, "Path to HEX does not exists" for a -x path under which nothing exists, or
// "<path> holds no data to flash".
Image load_image(const Options& options) {
    Image image;
    if (options.flash_given) image.raw = load_raw_image(options.flash);
    if (options.hex_given) {
        if (!path_exists(options.hex)) throw Error("Path to HEX does not exists");
        image.hex = load_hex_image(options.hex);
    }
    return image;
}

// -f writes the file's bytes as they are, as the option says; HEX text written so would not
// run, so the user learns how to flash it as HEX before the run goes on.
void note_hex_given_as_raw(const Options& options, const Image& image, Console& console) {
    if (image.raw && begins_with_hex_record(*image.raw))
        console.say({"INFO: " + options.flash + " looks like Intel HEX; -x flashes it as HEX."});
}

// The board's wiring, or the usage error's status: a bad TAMRIXISP_RESET or TAMRIXISP_BOOT
// is said in one line before any port is opened.
std::optional<BootWiring> wiring_or_usage_error(std::ostream& err) {
    try {
        return boot_wiring_from_environment();
    } catch (const std::exception& error) {
        err << "tamrixisp: error: " << error.what() << "\n" << std::flush;
        return std::nullopt;
    }
}

}  // namespace

int _main(const std::vector<std::string>& args, FlasherEnv env) {
    Options options;
    if (const auto status = parse(args, options, env)) return *status;
    const auto wiring = wiring_or_usage_error(env.err);
    if (!wiring) return 2;
    Console console(env);
    if (!options.any_action()) {
        console.say({"No arguments - no action!"});
        return 0;
    }

    // A file that cannot be flashed ends the run here, before the chip is erased.
    Image image;
    try {
        image = load_image(options);
    } catch (const std::exception& error) {
        console.say_error(error);
        return 1;
    }
    note_hex_given_as_raw(options, image, console);

    std::unique_ptr<Programmer> isp;
    std::vector<SkippedPort> skipped;
    try {
        console.say({"Connecting to MCU via USB-to-serial converter ..."});
        isp = Programmer::connect(env.ports, env.clock, {.wiring = *wiring, .stop = env.stop, .skipped = &skipped});
        say_connected(*isp, [&](const std::string& line) { console.say({line}); });
    } catch (const std::exception& error) {
        say_skipped(console, skipped);
        console.say_error(error);
        return 1;
    }
    try {
        run_steps(*isp, options, image, console);
    } catch (const std::exception& error) {
        console.say_error(error);
        isp->close();
        return 1;
    }
    console.say({"DONE."});
    return 0;
}

}  // namespace tamrixisp
