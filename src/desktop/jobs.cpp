/*
 * Loads a firmware image and runs the erase and flash jobs on a connected programmer.
 * load_firmware picks the image type from the extension, and std::visit later picks the
 * flash_image overload for that type. Errors travel as exceptions, so a throw in any step skips
 * the start of the firmware and the DONE line.
 */
#include "desktop/jobs.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "firmware/files.hpp"
#include "firmware/image.hpp"

namespace tamrixisp {
namespace {

bool is_hex_path(const std::string& path) {
    auto extension = path_extension(path);
    // The unsigned char parameter keeps bytes above 0x7F, as in UTF-8 names, from reaching
    // std::tolower as negative values, which it does not accept.
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension == ".hex";
}

void flash_image(PortProgrammer& isp, const IntelHex& image, const LogFn& log, const ProgressFn& progress) {
    const auto segments = image.segments();
    std::uint64_t total_bytes = 0;
    // Summed before the first write because every progress report carries the total. A segment
    // from 0x100 to 0x180 adds 128 bytes.
    for (const auto& segment : segments) total_bytes += segment.end - segment.start;

    const auto write_progress = _make_progress_adder(progress, "write", total_bytes);
    std::uint64_t bin_size = 0;
    for (const auto& segment : segments) {
        const auto seg_data = image.view(segment);
        bin_size += seg_data.size();
        isp.writeflash_progress(segment.start, seg_data, write_progress);
    }

    log("Verifying ...");
    // A fresh adder restarts the count at 0; going on with the write one would report past the
    // total.
    const auto verify_progress = _make_progress_adder(progress, "verify", total_bytes);
    for (const auto& segment : segments)
        isp.verifyflash_progress(segment.start, image.view(segment), verify_progress);
    log(written_and_verified(bin_size));
}

void flash_image(PortProgrammer& isp, const std::vector<std::uint8_t>& data, const LogFn& log,
                 const ProgressFn& progress) {
    isp.writeflash_progress(ST_CODE_ADDR, data, _make_progress_adder(progress, "write", data.size()));
    log("Verifying ...");
    isp.verifyflash_progress(ST_CODE_ADDR, data, _make_progress_adder(progress, "verify", data.size()));
    log(written_and_verified(data.size()));
}

}  // namespace

PortProgrammer::OnProgress _make_progress_adder(ProgressFn progress, std::string phase, std::uint64_t total) {
    // Shared because std::function copies its callable, and a counter captured by value would then
    // count apart in each copy. Blocks of 256 and 64 bytes report 256, then 320.
    auto done = std::make_shared<std::uint64_t>(0);
    return [progress = std::move(progress), phase = std::move(phase), total, done](std::size_t n) {
        *done += n;
        if (progress) progress(phase, *done, total);
    };
}

void _get_info_and_erase(PortProgrammer& isp, const LogFn& log) {
    get_chip_info(isp, log);
    unlock_or_erase(isp, log);
}

void run_erase_only(PortProgrammer& isp, const LogFn& log) {
    _get_info_and_erase(isp, log);
    // The start is skipped when the port is already closed by now.
    if (isp.is_open()) isp.run();
    log("DONE.");
}

FirmwareFile load_firmware(const std::string& filepath) {
    if (!path_exists(filepath)) throw Error("Firmware file does not exist: " + filepath);
    if (is_hex_path(filepath)) return {filepath, load_hex_image(filepath)};
    return {filepath, load_raw_image(filepath)};
}

void run_erase_and_flash(PortProgrammer& isp, const FirmwareFile& firmware, const LogFn& log,
                         const ProgressFn& progress) {
    _get_info_and_erase(isp, log);
    log("Flashing " + firmware.path + " to " + isp.chipname + " ...");
    std::visit([&](const auto& image) { flash_image(isp, image, log, progress); }, firmware.image);
    if (isp.is_open()) isp.run();
    log("DONE.");
}

}  // namespace tamrixisp
