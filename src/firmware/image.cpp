#include "firmware/image.hpp"

#include "base/error.hpp"
#include "firmware/files.hpp"

namespace tamrixisp {
namespace {

// An image without data would have the chip erased for nothing written in its place.
void refuse_empty(bool empty, const std::string& path) {
    if (empty) throw Error(path + " holds no data to flash");
}

}  // namespace

std::vector<std::uint8_t> load_raw_image(const std::string& path) {
    auto data = read_file(path);
    refuse_empty(data.empty(), path);
    return data;
}

IntelHex load_hex_image(const std::string& path) {
    auto image = IntelHex::load(path);
    refuse_empty(image.segments().empty(), path);
    return image;
}

}  // namespace tamrixisp
