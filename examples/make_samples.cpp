// Writes the sample firmware that scripts/start.sh offers when no chip is attached,
// blink.bin and blink.hex (the same image, at the start of flash), into the directory named
// by the one argument.
//
// The image is for the simulated chip tamrixisp_sim, which stores and reads back what it is
// given and runs no code: it is no program for a real board. Where a real chip would look
// for its stack pointer and reset vector it holds a note that says so, and the rest is the
// "blink" of its name as text, an LED's on and off lines for the eye in a hex dump, so that
// a flash of it shows its blocks go by and its bytes come back.

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bootloader/constants.hpp"
#include "firmware/hex_text.hpp"

namespace {

constexpr std::size_t IMAGE_SIZE = 8 * 1024;  // 32 blocks of 256 bytes

std::vector<std::uint8_t> blink_image() {
    std::string text =
        "TAMRIX ISP sample image for the simulated chip tamrixisp_sim; not a program for a real board.\n";
    for (int frame = 0; text.size() < IMAGE_SIZE; ++frame) text += frame % 2 ? "LED off\n" : "LED on \n";
    text.resize(IMAGE_SIZE);
    return {text.begin(), text.end()};
}

void write(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    if (!file.flush()) throw tamrixisp::Error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_samples DIRECTORY\n";
        return 2;
    }
    const std::string dir = argv[1];
    try {
        const auto image = blink_image();
        write(dir + "/blink.bin", std::string(image.begin(), image.end()));
        write(dir + "/blink.hex", tamrixisp::hex_text({{tamrixisp::ST_CODE_ADDR, image}}));
    } catch (const std::exception& error) {
        std::cerr << "make_samples: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
