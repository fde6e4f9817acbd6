// The window's rules through a fake view that records every call, with the simulated chip
// on the virtual clock: no toolkit, no display, no real time-out. The fake's "event loop"
// is the test itself: it fires the timer and delivers the posted end of a job when it
// chooses, so every interleaving here is the one the test wrote.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/stop_signals.hpp"
#include "held_step.hpp"
#include "named_ports.hpp"
#include "scoped_variable.hpp"
#include "sim_bench.hpp"
#include "temp_files.hpp"
#include "window_rules/resources.hpp"
#include "window_rules/window_rules.hpp"
#include "window_rules/window_text.hpp"

namespace tamrixisp::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// U+00A0 (no-break space) and U+3000 (ideographic space), in UTF-8.
const std::string NBSP = "\u00A0";
const std::string IDEOGRAPHIC = "\u3000";

using Box = std::pair<std::string, std::string>;  // an error box's title and text

// A view that keeps what it was told, and answers its modal calls as the test says. Its
// worker is a std::thread; post_job_ended only notes the post, and deliver_job_end() is the
// event loop delivering it.
class FakeView final : public WindowView {
public:
    FieldTexts fields;  // what read_fields returns, as set_field_text and set_ports change it
    std::vector<std::string> ports;
    bool actions_enabled = true;
    std::vector<std::string> log;
    int progress_maximum = 100, progress_value = 0;
    std::string progress_label;
    std::vector<std::string> progress_labels;  // every label set, in order
    std::vector<Box> errors;
    std::optional<std::string> dialog_answer;  // the file dialog's
    std::vector<std::pair<std::string, std::vector<FileFilter>>> dialogs;
    // The stop question's answer; it may first let the job end (answer_after_job_end).
    std::function<bool()> stop_answer = [] { return false; };
    std::vector<StopQuestion> questions;
    int closes = 0;
    std::optional<int> timer;  // the pending one-shot timer's milliseconds

    // Every call, in order, with its arguments where they tell something.
    std::vector<std::string> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    void forget_calls() {
        const std::lock_guard lock(mutex_);
        calls_.clear();
    }

    FieldTexts read_fields() override {
        note("read_fields");
        return fields;
    }
    void set_field_text(TextField field, const std::string& text) override {
        note("set_field_text");
        (field == TextField::Retry ? fields.retry : fields.firmware) = text;
    }
    void set_ports(const std::vector<std::string>& names, const std::string& selected) override {
        note("set_ports " + selected);
        ports = names;
        fields.port = selected;
    }
    void set_actions_enabled(bool enabled) override {
        note(enabled ? "enable" : "disable");
        actions_enabled = enabled;
    }
    void clear_log() override {
        note("clear_log");
        log.clear();
    }
    void append_log(const std::string& line) override {
        note("log " + line);
        log.push_back(line);
    }
    void set_progress(int maximum, int value, const std::string& label) override {
        note("progress");
        progress_maximum = maximum;
        progress_value = value;
        progress_label = label;
        progress_labels.push_back(label);
    }
    void show_error(const std::string& title, const std::string& text) override {
        note("error");
        errors.emplace_back(title, text);
    }
    bool ask_stop_job(const StopQuestion& question) override {
        note("ask_stop_job");
        questions.push_back(question);
        return stop_answer();
    }
    std::optional<std::string> ask_firmware_path(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override {
        note("ask_firmware_path");
        dialogs.emplace_back(title, filters);
        return dialog_answer;
    }
    void close_window() override {
        note("close_window");
        ++closes;
    }
    void start_timer(int milliseconds) override {
        note("start_timer " + std::to_string(milliseconds));
        EXPECT_FALSE(timer) << "a second timer while one is pending";
        timer = milliseconds;
    }
    void start_worker(std::function<void()> body) override {
        note("start_worker");
        EXPECT_FALSE(worker_.joinable()) << "a worker started before the last was joined";
        worker_ = std::thread(std::move(body));
    }
    void join_worker() override {
        note("join_worker");
        if (worker_.joinable()) worker_.join();
    }
    void post_job_ended() override {
        note("post_job_ended");
        const std::lock_guard lock(mutex_);
        ++posted_;
        posted_changed_.notify_all();
    }

    // The event loop's side of the posted call: waits until the worker has posted the end of
    // its job, then runs it, as the UI thread would.
    void deliver_job_end(WindowRules& rules) {
        {
            std::unique_lock lock(mutex_);
            posted_changed_.wait(lock, [&] { return posted_ > delivered_; });
            ++delivered_;
        }
        rules._enable_buttons();
    }
    // The timer going off; false when none was pending.
    bool fire_timer(WindowRules& rules) {
        if (!timer) return false;
        timer.reset();
        rules._poll_log_queue();
        return true;
    }

private:
    void note(std::string call) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::condition_variable posted_changed_;
    int posted_ = 0, delivered_ = 0;
    std::thread worker_;  // before the rules that join it, in every test
};

// The ports of a bench that count the closes of the links they opened, so that a test sees
// whether the job closed its port (a programmer dropped with its port open closes it too).
class ClosedLinks final : public SerialPorts {
public:
    explicit ClosedLinks(SerialPorts& inner) : inner_(inner) {}
    std::vector<std::string> list() override { return inner_.list(); }
    std::unique_ptr<SerialLink> open(const std::string& name) override {
        ++opens;
        return std::make_unique<Counted>(inner_.open(name), closes);
    }

    std::atomic<int> opens = 0, closes = 0;

private:
    class Counted final : public SerialLink {
    public:
        Counted(std::unique_ptr<SerialLink> inner, std::atomic<int>& closes)
            : inner_(std::move(inner)), closes_(closes) {}
        void write(std::span<const std::uint8_t> bytes) override { inner_->write(bytes); }
        std::vector<std::uint8_t> read(std::size_t n) override { return inner_->read(n); }
        std::vector<std::uint8_t> read_waiting(std::size_t n) override { return inner_->read_waiting(n); }
        void discard_input() override { inner_->discard_input(); }
        void set_line(ModemLine line, bool asserted) override { inner_->set_line(line, asserted); }
        void keep_lines_at_close() override { inner_->keep_lines_at_close(); }
        void close() override {
            if (inner_->is_open()) ++closes_;
            inner_->close();
        }
        bool is_open() const override { return inner_->is_open(); }
        std::optional<std::string> lost() const override { return inner_->lost(); }

    private:
        std::unique_ptr<SerialLink> inner_;
        std::atomic<int>& closes_;
    };
    SerialPorts& inner_;
};

// The rules on a fake view with the simulated chip on SIM_PORT.
class Rules : public ::testing::Test {
protected:
    Rules() {
        bench.ports.add_silent("/dev/ttySILENT");
        rules.start();
        view.fields.retry = "0";  // one attempt, where a case does not say otherwise
    }

    // Presses a button and, when a job started, delivers its end; the log then.
    std::vector<std::string> run_job(void (WindowRules::*button)()) {
        (rules.*button)();
        if (view.actions_enabled) return view.log;  // a check stopped it
        view.deliver_job_end(rules);
        return view.log;
    }
    std::string firmware(const std::string& name, std::size_t size) {
        return files.write(name, std::string(reinterpret_cast<const char*>(pattern(size).data()), size));
    }

    SimBench bench;
    ClosedLinks ports{bench.ports};
    FakeView view;
    WindowRules rules{view, ports, bench.clock};
    TempDir files;
};

// The log of an Erase Only job on an unlocked chip that answers at once.
std::vector<std::string> erase_log(const std::string& port) {
    return {"Connecting to MCU via " + port + " ...",
            "SUCCESS: Connection established via " + port + ".",
            "Getting chip info ...",
            "SUCCESS: Found TAMRIX with bootloader v3.1.",
            "Performing chip erase ...",
            "SUCCESS: Chip is erased.",
            "DONE."};
}

TEST_F(Rules, StartSetsRetryFiveListsThePortsAndSchedulesTheFirstDrain) {
    FakeView fresh;
    WindowRules started(fresh, ports, bench.clock);
    EXPECT_THAT(fresh.calls(), IsEmpty()) << "the view's widgets may not exist before start()";
    started.start();
    EXPECT_EQ(fresh.fields.retry, "5");
    EXPECT_EQ(fresh.fields.firmware, "");
    EXPECT_THAT(fresh.ports, ElementsAre(SIM_PORT, "/dev/ttySILENT"));
    EXPECT_EQ(fresh.fields.port, SIM_PORT);
    EXPECT_EQ(fresh.timer, 100);
    EXPECT_TRUE(fresh.actions_enabled);
}

// The checks before a job, in their order; none of them changes a field or opens a port.
struct CheckCase {
    const char* name;
    std::vector<std::string> listed;
    std::string retry;
    std::string firmware;
    std::optional<std::string> reset_wiring;  // TAMRIXISP_RESET; TAMRIXISP_BOOT is "dtr"
    std::vector<Box> flash_errors, erase_errors;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const Box NO_PORT{"Error", "Please select a COM port."};
const Box BAD_RETRY{"Error", "\"Retry for (s)\" must be a number >= 0."};
const Box NO_FIRMWARE{"Error", "Select a firmware file to flash."};
const Box BAD_WIRING{"Error", "TAMRIXISP_BOOT must be rts or !rts when TAMRIXISP_RESET is on dtr, not \"dtr\""};

class Checks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Checks, StopTheJobWithTheirBoxAndChangeNothing) {
    const auto& c = GetParam();
    const ScopedVariable reset("TAMRIXISP_RESET", c.reset_wiring);
    const ScopedVariable boot("TAMRIXISP_BOOT", c.reset_wiring ? std::optional<std::string>("dtr") : std::nullopt);
    NamedPorts named(c.listed);
    FakeView view;
    WindowRules rules(view, named, system_clock());
    rules.start();
    view.fields.retry = c.retry;
    view.fields.firmware = c.firmware;
    const FieldTexts before = view.fields;

    rules._on_erase_and_flash();
    EXPECT_EQ(view.errors, c.flash_errors) << "Erase && Flash";
    view.errors.clear();
    rules._on_erase_only();
    EXPECT_EQ(view.errors, c.erase_errors) << "Erase Only";

    EXPECT_EQ(view.fields.retry, before.retry);
    EXPECT_EQ(view.fields.firmware, before.firmware);
    if (c.erase_errors.empty()) {  // Erase Only started its job
        EXPECT_FALSE(view.actions_enabled);
        view.deliver_job_end(rules);
        EXPECT_EQ(named.opens, 1);
    } else {
        EXPECT_THAT(view.calls(), Not(Contains("start_worker")));
        EXPECT_TRUE(view.actions_enabled);
        EXPECT_EQ(named.opens, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Checks,
    ::testing::Values(
        // with no ports there is no selection; the retry field is then not looked at
        CheckCase{"no_ports", {}, "5", "app.bin", {}, {NO_PORT}, {NO_PORT}},
        CheckCase{"no_ports_and_bad_retry", {}, "abc", "", {}, {NO_PORT}, {NO_PORT}},
        CheckCase{"retry_abc", {"/dev/ttyUSB0"}, "abc", "app.bin", {}, {BAD_RETRY}, {BAD_RETRY}},
        CheckCase{"retry_empty", {"/dev/ttyUSB0"}, "", "app.bin", {}, {BAD_RETRY}, {BAD_RETRY}},
        CheckCase{"retry_blank", {"/dev/ttyUSB0"}, NBSP + IDEOGRAPHIC, "app.bin", {}, {BAD_RETRY}, {BAD_RETRY}},
        CheckCase{"retry_negative", {"/dev/ttyUSB0"}, "-1", "app.bin", {}, {BAD_RETRY}, {BAD_RETRY}},
        CheckCase{"retry_hex", {"/dev/ttyUSB0"}, "0x10", "app.bin", {}, {BAD_RETRY}, {BAD_RETRY}},
        CheckCase{"retry_unit", {"/dev/ttyUSB0"}, "1.5s", "app.bin", {}, {BAD_RETRY}, {BAD_RETRY}},
        CheckCase{"retry_comma", {"/dev/ttyUSB0"}, "2,5", "app.bin", {}, {BAD_RETRY}, {BAD_RETRY}},
        CheckCase{"retry_minus_infinity", {"/dev/ttyUSB0"}, "-1e999", "app.bin", {}, {BAD_RETRY}, {BAD_RETRY}},
        CheckCase{"retry_two_signs", {"/dev/ttyUSB0"}, "+-1", "app.bin", {}, {BAD_RETRY}, {BAD_RETRY}},
        // a retry check that fails comes before the firmware field's
        CheckCase{"bad_retry_and_blank_firmware", {"/dev/ttyUSB0"}, "x", "", {}, {BAD_RETRY}, {BAD_RETRY}},
        CheckCase{"bad_wiring", {"/dev/ttyUSB0"}, "0", "app.bin", "dtr", {BAD_WIRING}, {BAD_WIRING}},
        // a blank firmware field stops only Erase && Flash; Erase Only starts its job
        CheckCase{"firmware_blanks", {"/dev/ttyUSB0"}, "0", "   ", {}, {NO_FIRMWARE}, {}},
        CheckCase{"firmware_unicode_blanks", {"/dev/ttyUSB0"}, "0", NBSP + " \t" + IDEOGRAPHIC, {}, {NO_FIRMWARE}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(RetryText, AcceptsDecimalNumbersWithWhiteSpace) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::string many_nines(400, '9'), tiny = "0." + std::string(400, '0') + "1";
    const std::vector<std::pair<std::string, double>> cases{
        {"0", 0},          {" 2.5 ", 2.5},  {"5", 5},          {"+1e1", 10},  {"\t.5\n", 0.5}, {"-0", 0},
        {"1.", 1},         {"2.5E-1", 0.25}, {"+.5e+1", 5},    {"inf", inf},  {"+Infinity", inf}, {"-INF", -inf},
        // Unicode's white space, as the firmware path is trimmed
        {NBSP + "5" + NBSP, 5}, {IDEOGRAPHIC + "2.5" + IDEOGRAPHIC, 2.5}, {NBSP + IDEOGRAPHIC + " 7\u2009\u205F", 7},
        // beyond the range of double: infinity when too large, zero when too small
        {"1e999", inf},    {"-1e999", -inf}, {"1e-999", 0},    {"1000e-330", 0}, {"0.001e312", inf},
        {many_nines, inf}, {tiny, 0},        {"1e99999999999999999999", inf}, {"1e-99999999999999999999", 0}};
    for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_seconds(text), seconds) << text;
    // U+200B (zero width space) and U+FEFF are no white space; half a sequence is no number
    for (const std::string text : {"abc", "", " ", "1 2", "0x1p3", "5,0", "2,5", "+", "-", "+-1", "- 1", "1e", "1e+",
                                   ".", "infinit", "nan(", "1.5s", "5\u200B", "\uFEFF5", "5\xC2", "\xA0" "5"})
        EXPECT_FALSE(parse_seconds(text)) << text;
    for (const char* text : {"nan", "NaN", "-nan", "nan(1)"}) EXPECT_TRUE(std::isnan(*parse_seconds(text))) << text;
}

TEST(WhiteSpace, TakesUnicodeWhiteSpaceOffBothEndsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {NBSP + "/tmp/fw.hex" + NBSP, "/tmp/fw.hex"},
        {IDEOGRAPHIC + "/tmp/fw.hex" + IDEOGRAPHIC, "/tmp/fw.hex"},
        {" \t\u2028/tmp/a" + NBSP + "b.bin\u0085\r\n", "/tmp/a" + NBSP + "b.bin"},  // inner spaces stay
        {NBSP + IDEOGRAPHIC, ""},
        {"\u00E0", "\u00E0"},  // à: its second byte is that of U+00A0, but it is no space
        {"", ""}};
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimmed_text(text), trimmed) << text;
}

TEST(WaitingLine, UsesTheShortestGeneralForm) {
    const std::vector<std::pair<double, std::string>> cases{
        {5, "5"},           {2.5, "2.5"},          {1000000, "1e+06"}, {123456, "123456"},
        {1234567, "1.23457e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1 + 0.2, "0.3"},
        {std::numeric_limits<double>::infinity(), "inf"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(general_number(seconds), text);
}

TEST_F(Rules, RetryTimeShowsInTheWaitingLineOfAJobWithNoChip) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"0", {}},
        {" 2.5 ", {"Waiting up to 2.5s for MCU to enter boot mode ..."}},
        {NBSP + "5" + IDEOGRAPHIC, {"Waiting up to 5s for MCU to enter boot mode ..."}}};
    view.fields.port = "/dev/ttySILENT";
    for (const auto& [text, waiting] : cases) {
        view.fields.retry = text;
        std::vector<std::string> expected{"Connecting to MCU via /dev/ttySILENT ..."};
        expected.insert(expected.end(), waiting.begin(), waiting.end());
        expected.push_back("INFO: No answer on /dev/ttySILENT: not in boot mode, not powered, TX and RX swapped, or the "
                           "wrong port");
        expected.push_back("ERROR: No MCU in boot mode found on /dev/ttySILENT");
        EXPECT_EQ(run_job(&WindowRules::_on_erase_only), expected) << text;
        EXPECT_TRUE(view.actions_enabled);
    }
}

// One retry of 0 makes exactly one attempt: the sync byte and the second one after silence.
TEST_F(Rules, RetryZeroOnAPortWithNoChipMakesOneAttempt) {
    view.fields.port = "/dev/ttySILENT";
    const double start = bench.clock.now();
    run_job(&WindowRules::_on_erase_only);
    EXPECT_EQ(ports.opens, 1);
    EXPECT_LE(bench.clock.now() - start, 2.5) << "two read time-outs, and no second attempt";
    EXPECT_EQ(view.log.back(), "ERROR: No MCU in boot mode found on /dev/ttySILENT");
}

TEST(Refresh, KeepsReplacesOrClearsTheSelection) {
    NamedPorts named({"/dev/ttyUSB0", "/dev/ttyUSB1"});
    FakeView view;
    WindowRules rules(view, named, system_clock());
    rules.start();
    EXPECT_EQ(view.fields.port, "/dev/ttyUSB0");
    struct Step {
        std::vector<std::string> listed;
        std::string chosen, selected;
    };
    for (const auto& step : std::vector<Step>{
             {{"/dev/ttyACM0", "/dev/ttyUSB1"}, "/dev/ttyUSB1", "/dev/ttyUSB1"},  // still listed: kept
             {{"/dev/ttyACM0", "/dev/ttyACM1"}, "/dev/ttyUSB1", "/dev/ttyACM0"},  // gone: the first listed
             {{"/dev/ttyACM1"}, "", "/dev/ttyACM1"},                              // none chosen: the first
             {{}, "/dev/ttyACM1", ""}}) {                                         // none listed: none
        named.names = step.listed;
        view.fields.port = step.chosen;
        rules._refresh_ports();
        EXPECT_EQ(view.ports, step.listed);
        EXPECT_EQ(view.fields.port, step.selected);
    }
}

TEST(Browse, AsksWithTheTitleAndFiltersAndOnlyAChosenPathReplacesTheField) {
    NamedPorts none;
    FakeView view;
    WindowRules rules(view, none, system_clock());
    rules.start();
    view.fields.firmware = "old.bin";
    rules._browse_file();
    EXPECT_EQ(view.fields.firmware, "old.bin");
    view.dialog_answer = "/tmp/new.hex";
    rules._browse_file();
    EXPECT_EQ(view.fields.firmware, "/tmp/new.hex");
    ASSERT_EQ(view.dialogs.size(), 2u);
    EXPECT_EQ(view.dialogs[0].first, "Select firmware file");
    const auto& filters = view.dialogs[0].second;
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].name, "Firmware files");
    EXPECT_THAT(filters[0].patterns, ElementsAre("*.hex", "*.bin"));
    EXPECT_EQ(filters[1].name, "All files");
    EXPECT_THAT(filters[1].patterns, ElementsAre("*.*"));
}

struct ProgressCase {
    std::string phase;
    std::uint64_t done, total;
    int bar_value, bar_maximum;
    std::string label;
};

TEST_F(Rules, ProgressItemsSetTheBarAndTheLabel) {
    for (const auto& c : std::vector<ProgressCase>{
             {"write", 256, 600, 256, 600, "Writing: 256 / 600 bytes (43%)"},
             {"verify", 600, 600, 600, 600, "Verifying: 600 / 600 bytes (100%)"},
             {"write", 0, 0, 0, 1, "Writing: 0 / 0 bytes (100%)"},  // a total of 0
             {"other", 1, 8, 1, 8, "Verifying: 1 / 8 bytes (12%)"},  // 12.5 to the even 12
             {"write", 3, 8, 3, 8, "Writing: 3 / 8 bytes (38%)"},    // 37.5 to the even 38
             // beyond the bar's int: both numbers scaled down alike
             {"write", 5000000000, 6000000000, 1666666666, 2000000000, "Writing: 5000000000 / 6000000000 bytes (83%)"}}) {
        rules.log_queue.put({"progress", c.phase, c.done, c.total});
        ASSERT_TRUE(view.fire_timer(rules));
        EXPECT_EQ(view.progress_value, c.bar_value) << c.label;
        EXPECT_EQ(view.progress_maximum, c.bar_maximum);
        EXPECT_EQ(view.progress_label, c.label);
    }
}

TEST_F(Rules, ARawImageOf2048BytesShowsItsWritePercentagesInTurn) {
    view.fields.firmware = firmware("app.bin", 2048);
    EXPECT_EQ(run_job(&WindowRules::_on_erase_and_flash).back(), "DONE.");
    std::vector<std::string> percents;
    for (const auto& label : view.progress_labels)
        if (label.starts_with("Writing: ")) percents.push_back(label.substr(label.find('(') + 1));
    EXPECT_THAT(percents, ElementsAre("12%)", "25%)", "38%)", "50%)", "62%)", "75%)", "88%)", "100%)"));
    EXPECT_EQ(view.progress_label, "Verifying: 2048 / 2048 bytes (100%)");
    EXPECT_EQ(view.progress_maximum, 2048);
}

TEST_F(Rules, EachDrainShowsEveryItemInOrderThenSchedulesTheNextOneHundredMillisecondsAhead) {
    for (int i = 0; i < 500; ++i) rules.log_queue.put({"log", "line " + std::to_string(i)});
    rules.log_queue.put({"bogus", "never shown"});
    rules.log_queue.put({"log", "last"});
    view.forget_calls();
    ASSERT_TRUE(view.fire_timer(rules));
    auto calls = view.calls();
    ASSERT_EQ(calls.size(), 502u);
    EXPECT_EQ(calls.front(), "log line 0");
    EXPECT_EQ(calls[calls.size() - 2], "log last");
    EXPECT_EQ(calls.back(), "start_timer 100") << "the next drain is scheduled when this one has ended";
    EXPECT_FALSE(rules.log_queue.take());
    // An empty queue still schedules the next.
    view.forget_calls();
    ASSERT_TRUE(view.fire_timer(rules));
    EXPECT_THAT(view.calls(), ElementsAre("start_timer 100"));
}

TEST_F(Rules, EraseAndFlashRunsTheWholeJob) {
    const auto data = pattern(600);
    view.fields.firmware = firmware("app.bin", 600);
    EXPECT_EQ(run_job(&WindowRules::_on_erase_and_flash),
              (std::vector<std::string>{"Connecting to MCU via /dev/ttySIM0 ...",
                                        "SUCCESS: Connection established via /dev/ttySIM0.",
                                        "Getting chip info ...",
                                        "SUCCESS: Found TAMRIX with bootloader v3.1.",
                                        "Performing chip erase ...",
                                        "SUCCESS: Chip is erased.",
                                        "Flashing " + view.fields.firmware + " to TAMRIX ...",
                                        "Verifying ...",
                                        "SUCCESS: 600 bytes written and verified.",
                                        "DONE."}));
    EXPECT_EQ(view.progress_label, "Verifying: 600 / 600 bytes (100%)");
    EXPECT_EQ(view.progress_value, 600);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bench.chip.flash().begin()));
    EXPECT_THAT(bench.chip.gos(), ElementsAre(ST_CODE_ADDR));
}

// The path is trimmed by the same rule as the retry text; the field keeps its text.
TEST_F(Rules, APathWithUnicodeWhiteSpaceAtBothEndsIsFlashed) {
    const auto path = firmware("app.bin", 300);
    for (const auto& space : {NBSP, IDEOGRAPHIC}) {
        bench.chip = sim::Chip({});  // in boot mode again: the last job started its firmware
        view.fields.firmware = space + path + space;
        EXPECT_EQ(run_job(&WindowRules::_on_erase_and_flash).back(), "DONE.");
        EXPECT_THAT(view.log, Contains("Flashing " + path + " to TAMRIX ..."));
        EXPECT_EQ(view.fields.firmware, space + path + space);
    }
}

// The mend of the job's end: one posted call shows what the job left in the queue before
// the buttons come back, so no timer has to run between them and the last line.
TEST_F(Rules, TheJobsLastLineIsShownBeforeTheButtonsComeBack) {
    rules._on_erase_only();
    view.forget_calls();
    view.deliver_job_end(rules);  // no timer fired during the whole job
    const auto calls = view.calls();
    const auto join = std::find(calls.begin(), calls.end(), "join_worker");
    const auto done = std::find(calls.begin(), calls.end(), "log DONE.");
    ASSERT_NE(done, calls.end());
    EXPECT_LT(join, done);
    EXPECT_EQ(calls.back(), "enable");
    EXPECT_EQ(view.log, erase_log(SIM_PORT));
    EXPECT_FALSE(rules.log_queue.take());
    EXPECT_FALSE(rules.job_running());
    EXPECT_EQ(view.timer, 100) << "the 100 ms timer goes on as before";
}

TEST_F(Rules, AJobDisablesTheButtonsClearsTheLogAndKeepsTheBarsMaximum) {
    bench.chip = sim::Chip({.faults = {{sim::Step::WriteData, sim::FaultKind::Nack, 1}}});
    view.fields.firmware = firmware("app.bin", 600);
    EXPECT_EQ(run_job(&WindowRules::_on_erase_and_flash).back(), "ERROR: Failed to write to address 0x08000100");
    EXPECT_EQ(view.progress_label, "Writing: 256 / 600 bytes (43%)");
    EXPECT_TRUE(bench.chip.gos().empty());
    EXPECT_EQ(ports.closes, 1) << "the job's port, closed after its error";
    EXPECT_TRUE(view.actions_enabled);

    // The next job: a chip still in session from the refused block, found at once.
    view.forget_calls();
    rules._on_erase_only();
    auto started = view.calls();
    std::erase(started, "post_job_ended");  // the worker's, which may have ended the job by now
    EXPECT_THAT(started, ElementsAre("read_fields", "disable", "clear_log", "progress", "start_worker"));
    EXPECT_FALSE(view.actions_enabled);
    EXPECT_THAT(view.log, IsEmpty());
    EXPECT_EQ(view.progress_label, "");
    EXPECT_EQ(view.progress_value, 0);
    EXPECT_EQ(view.progress_maximum, 600);  // kept from the last job
    rules._on_erase_only();                 // a press while the job runs starts nothing
    view.deliver_job_end(rules);
    const auto calls = view.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start_worker"), 1);
    EXPECT_EQ(view.log, (std::vector<std::string>{"Connecting to MCU via /dev/ttySIM0 ...",
                                                  "SUCCESS: Connection established via /dev/ttySIM0.",
                                                  "INFO: /dev/ttySIM0: a bootloader still in session from an "
                                                  "earlier run.",
                                                  "Getting chip info ...",
                                                  "SUCCESS: Found TAMRIX with bootloader v3.1.",
                                                  "Performing chip erase ...",
                                                  "SUCCESS: Chip is erased.",
                                                  "DONE."}));
    EXPECT_THAT(bench.chip.gos(), ElementsAre(ST_CODE_ADDR));
}

// A firmware file that cannot be flashed ends the job before it connects: its error is the
// log's only line, the port is never opened and the buttons come back.
TEST_F(Rules, AFileThatCannotBeFlashedEndsTheJobBeforeItConnects) {
    std::filesystem::create_directories(file_path(files.path("dir.bin")));
    const std::vector<std::pair<std::string, std::string>> cases{
        {files.path("missing.hex"), "Firmware file does not exist: " + files.path("missing.hex")},
        // The system's text, in the language the window runs in.
        {files.path("dir.bin"), files.path("dir.bin") + ": " + std::strerror(EISDIR)},
        {files.write("bad.hex", ":0100000001FF\n"), files.path("bad.hex") + ":1: bad checksum (expected 0xfe, got 0xff)"},
        {files.write("empty.bin", ""), files.path("empty.bin") + " holds no data to flash"},
        {files.write("empty.hex", hex_text({})), files.path("empty.hex") + " holds no data to flash"}};
    for (const auto& [path, error] : cases) {
        view.fields.firmware = path;
        EXPECT_EQ(run_job(&WindowRules::_on_erase_and_flash), std::vector<std::string>{"ERROR: " + error});
        EXPECT_TRUE(view.actions_enabled);
    }
    EXPECT_EQ(ports.opens, 0);
    EXPECT_TRUE(bench.chip.host_bytes().empty());
    EXPECT_THAT(view.errors, IsEmpty());
}

// A board that runs its firmware, restarted into its bootloader by the job itself.
TEST_F(Rules, AJobOnAWiredBoardNeedsNoHand) {
    const ScopedVariable reset("TAMRIXISP_RESET", "!dtr");
    const ScopedVariable boot("TAMRIXISP_BOOT", "rts");
    bench.chip = sim::Chip({.faults = {},
                            .reset_pin = sim::PinLine{sim::Line::Dtr, true},
                            .boot_pin = sim::PinLine{sim::Line::Rts, false},
                            .starts_in_firmware = true});
    EXPECT_EQ(run_job(&WindowRules::_on_erase_only).back(), "DONE.");
    EXPECT_EQ(bench.chip.resets(), 1);
    EXPECT_EQ(bench.chip.mode(), sim::Chip::Mode::Firmware);
    EXPECT_FALSE(bench.chip.boot_pin_active());
}

TEST_F(Rules, ClosingWithoutAJobAsksNothing) {
    EXPECT_TRUE(rules._on_close());
    EXPECT_THAT(view.questions, IsEmpty());
    rules.stop_and_quit();
    EXPECT_EQ(view.closes, 1);
}

const std::string STOPPED_IN_THE_WRITE =
    "ERROR: Stopped during the write: the chip is erased and holds only part of the firmware; it was not started";

class ClosedDuringAJob : public Rules {
protected:
    // Starts Erase && Flash of 3000 bytes and returns once the third block is being written.
    void start_held_job() {
        bench.chip = sim::Chip({.on_step = held.hook()});
        view.fields.firmware = firmware("app.bin", 3000);
        rules._on_erase_and_flash();
        held.wait_until_arrived();
    }

    HeldStep held{sim::Step::WriteData, 2};
};

TEST_F(ClosedDuringAJob, TheQuestionNamesTheStopAndKeepingTheJobLetsItFinish) {
    start_held_job();
    EXPECT_FALSE(rules._on_close());
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_EQ(view.questions[0].title, "Stop the job?");
    EXPECT_EQ(view.questions[0].keep, "Keep the job running");
    EXPECT_EQ(view.questions[0].stop, "Stop it and quit");
    EXPECT_FALSE(stop_flag());
    held.go_on();
    view.deliver_job_end(rules);
    EXPECT_EQ(view.closes, 0);
    EXPECT_EQ(view.log.back(), "DONE.");
    EXPECT_THAT(bench.chip.gos(), ElementsAre(ST_CODE_ADDR));
}

// The mend of the close: the end of the job closes the window in the same call that brings
// the buttons back, so no job can start between them and withdraw the stop.
TEST_F(ClosedDuringAJob, StoppingItEndsTheJobBetweenExchangesAndItsEndClosesTheWindow) {
    view.stop_answer = [] { return true; };
    start_held_job();
    EXPECT_FALSE(rules._on_close()) << "closed before the job had ended";
    EXPECT_FALSE(rules._on_close());  // waiting for the job, the rules ask nothing more
    EXPECT_EQ(view.questions.size(), 1u);
    EXPECT_TRUE(stop_flag());
    held.go_on();
    view.forget_calls();
    view.deliver_job_end(rules);
    const auto calls = view.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3], "log " + STOPPED_IN_THE_WRITE);
    EXPECT_EQ(calls[calls.size() - 2], "enable");
    EXPECT_EQ(calls.back(), "close_window");
    EXPECT_TRUE(rules._on_close());  // the view's close event, which close_window raises
    EXPECT_THAT(bench.chip.gos(), IsEmpty());
    EXPECT_EQ(bench.chip.count(sim::Step::WriteData), 3);  // the block under way, and no other
    EXPECT_TRUE(bench.chip.between_frames());
}

// What SIGTERM and SIGINT do to the window: the same stop, without a question.
TEST_F(ClosedDuringAJob, StopAndQuitAsksNothing) {
    start_held_job();
    rules.stop_and_quit();
    EXPECT_EQ(view.closes, 0);
    held.go_on();
    view.deliver_job_end(rules);
    EXPECT_EQ(view.closes, 1);
    EXPECT_THAT(view.questions, IsEmpty());
    EXPECT_EQ(view.log.back(), STOPPED_IN_THE_WRITE);
    EXPECT_EQ(bench.chip.count(sim::Step::WriteData), 3);
}

// The modal question runs the event loop: the job may end, and its posted end run, before
// the user answers. Then nothing is left to stop; a stop answer closes, keeping it does not.
TEST_F(ClosedDuringAJob, AJobThatEndsWhileTheQuestionIsOpen) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop it and quit" : "keep the job running");
        HeldStep held_now{sim::Step::WriteData, 2};
        bench.chip = sim::Chip({.on_step = held_now.hook()});
        view.fields.firmware = firmware("app.bin", 3000);
        rules._on_erase_and_flash();
        held_now.wait_until_arrived();
        view.stop_answer = [&] {
            held_now.go_on();
            view.deliver_job_end(rules);
            return stop;
        };
        EXPECT_EQ(rules._on_close(), stop);
        EXPECT_EQ(view.closes, 0) << "the view closes by its close event's answer";
        EXPECT_FALSE(stop_flag()) << "the job had ended: there was nothing to stop";
        EXPECT_EQ(view.log.back(), "DONE.");
        EXPECT_TRUE(view.actions_enabled);
        EXPECT_TRUE(rules._on_close());
    }
}

// The window closed with "Stop it and quit": the next window's job finds the chip in session.
TEST_F(ClosedDuringAJob, TheNextWindowFindsTheStoppedChipStillInSession) {
    start_held_job();
    rules.stop_and_quit();
    held.go_on();
    view.deliver_job_end(rules);
    FakeView next_view;
    WindowRules next(next_view, ports, bench.clock);
    next.start();
    next_view.fields.retry = "0";
    next._on_erase_only();
    EXPECT_FALSE(stop_flag()) << "a new job withdraws the last one's stop";
    next_view.deliver_job_end(next);
    EXPECT_EQ(next_view.log, (std::vector<std::string>{"Connecting to MCU via /dev/ttySIM0 ...",
                                                       "SUCCESS: Connection established via /dev/ttySIM0.",
                                                       "INFO: /dev/ttySIM0: a bootloader still in session from "
                                                       "an earlier run.",
                                                       "Getting chip info ...",
                                                       "SUCCESS: Found TAMRIX with bootloader v3.1.",
                                                       "Performing chip erase ...",
                                                       "SUCCESS: Chip is erased.",
                                                       "DONE."}));
}

// The rules' destructor stops a running job and joins its worker.
TEST_F(ClosedDuringAJob, RulesDestroyedDuringAJobStopItAndJoinTheWorker) {
    auto view_of_own = std::make_unique<FakeView>();
    auto own = std::make_unique<WindowRules>(*view_of_own, ports, bench.clock);
    own->start();
    view_of_own->fields.retry = "0";
    view_of_own->fields.firmware = firmware("app.bin", 3000);
    bench.chip = sim::Chip({.on_step = held.hook()});
    own->_on_erase_and_flash();
    held.wait_until_arrived();
    std::thread release([&] {
        // lets the worker go on once the destructor has asked for the stop
        while (!stop_flag()) std::this_thread::yield();
        held.go_on();
    });
    own.reset();
    release.join();
    EXPECT_EQ(bench.chip.count(sim::Step::WriteData), 3);
    EXPECT_THAT(bench.chip.gos(), IsEmpty());
    withdraw_stop_request();
}

TEST(ResourcePath, JoinsTheRelativePathUnchangedToAnAbsoluteDirectory) {
    const auto path = resource_path("./favicon.ico");
    const std::string joined = std::string(1, static_cast<char>(std::filesystem::path::preferred_separator)) +
                               "./favicon.ico";
    ASSERT_GT(path.size(), joined.size());
    EXPECT_EQ(path.substr(path.size() - joined.size()), joined);
    EXPECT_TRUE(file_path(path.substr(0, path.size() - joined.size())).is_absolute()) << path;
}

#ifdef _WIN32
// On Windows the data files lie beside the program, in a zip unpacked or an installer's folder.
TEST(ResourcePath, OnWindowsTheProgramsFolderWhenTheIconLiesInIt) {
    TempDir dir;
    EXPECT_FALSE(package_data_dir(file_path(dir.path())));
    dir.write("favicon.ico", "icon");
    EXPECT_EQ(package_data_dir(file_path(dir.path())), file_path(dir.path()));
}
#else
// On Linux, <prefix>/share/tamrixisp beside <prefix>/bin, as the package installs it.
TEST(ResourcePath, OnLinuxTheSharedDirectoryBesideBin) {
    TempDir prefix;
    std::filesystem::create_directories(prefix.path() + "/bin");
    EXPECT_FALSE(package_data_dir(prefix.path() + "/bin"));
    prefix.write("bin/favicon.ico", "icon");  // beside the program counts only on Windows
    EXPECT_FALSE(package_data_dir(prefix.path() + "/bin"));
    std::filesystem::create_directories(prefix.path() + "/share/tamrixisp");
    EXPECT_EQ(package_data_dir(prefix.path() + "/bin"),
              std::filesystem::canonical(prefix.path() + "/share/tamrixisp"));
}
#endif

}  // namespace
}  // namespace tamrixisp::testing
