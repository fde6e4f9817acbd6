#include "layout.hpp"

#include <algorithm>

#include "win32_gui/control_ids.hpp"

namespace tamrixisp::win32 {
namespace {

// The cell margins and the gaps inside a row, in 96-DPI pixels.
constexpr int SIDE = 6;        // left and right of every row
constexpr int ABOVE = 4;       // above and below every row
constexpr int FIELD_GAP = 6;   // each side of the drop-down and the two fields
constexpr int RETRY_GAP = 16;  // left of "Retry for (s):"
constexpr int BUTTON_GAP = 4;  // right of "Erase && Flash", left of "Erase Only"

int scaled(const NaturalSizes& sizes, int pixels) { return MulDiv(pixels, static_cast<int>(sizes.dpi), 96); }

// Places the controls of a row from `left`, each after its gap; returns the row's right end.
struct Item {
    int id;
    int gap_before;
    int width;
    int height;
};

int place_row(const NaturalSizes& sizes, const std::vector<Item>& items, int left, int top,
              std::vector<Placement>& placed) {
    int x = left;
    for (const auto& item : items) {
        x += scaled(sizes, item.gap_before);
        const int y = top + (sizes.row_height - item.height) / 2;  // labels centred on the fields
        placed.push_back({item.id, {x, y, x + item.width, y + item.height}});
        x += item.width;
    }
    return x;
}

std::vector<Item> port_row(const NaturalSizes& s) {
    return {{PORT_LABEL, 0, s.port_label, s.text_height},
            {PORT_COMBO, FIELD_GAP, s.port_combo, s.row_height},
            {REFRESH_BUTTON, FIELD_GAP, s.refresh, s.row_height},
            {RETRY_LABEL, RETRY_GAP, s.retry_label, s.text_height},
            {RETRY_EDIT, FIELD_GAP, s.retry_edit, s.row_height}};
}

std::vector<Item> firmware_row(const NaturalSizes& s) {
    return {{FIRMWARE_LABEL, 0, s.firmware_label, s.text_height},
            {FIRMWARE_EDIT, FIELD_GAP, s.firmware_edit, s.row_height},
            {BROWSE_BUTTON, FIELD_GAP, s.browse, s.row_height}};
}

int row_width(const NaturalSizes& s, const std::vector<Item>& items, int gap_after_last) {
    int width = scaled(s, gap_after_last);
    for (const auto& item : items) width += scaled(s, item.gap_before) + item.width;
    return width;
}

// The widest row at natural sizes, without the column's side margins.
int natural_rows_width(const NaturalSizes& s) {
    return std::max({row_width(s, port_row(s), FIELD_GAP), row_width(s, firmware_row(s), 0),
                     s.flash + s.erase + scaled(s, 2 * BUTTON_GAP)});
}

// Everything but the log's height.
int fixed_height(const NaturalSizes& s) {
    const int cell = scaled(s, 2 * ABOVE);
    return 3 * (s.row_height + cell) + s.bar_height + s.text_height + cell + cell;
}

}  // namespace

std::vector<Placement> lay_out(const NaturalSizes& s, SIZE client) {
    std::vector<Placement> placed;
    const int left = scaled(s, SIDE);
    const int width = std::max(static_cast<int>(client.cx) - 2 * left, natural_rows_width(s));
    const int cell = scaled(s, 2 * ABOVE);
    int top = scaled(s, ABOVE);

    place_row(s, port_row(s), left, top, placed);
    top += s.row_height + cell;
    place_row(s, firmware_row(s), left, top, placed);
    top += s.row_height + cell;

    const int gap = scaled(s, 2 * BUTTON_GAP);
    const int spare = std::max(0, width - s.flash - s.erase - gap);
    const int flash_width = s.flash + spare / 2;
    placed.push_back({FLASH_BUTTON, {left, top, left + flash_width, top + s.row_height}});
    placed.push_back({ERASE_BUTTON, {left + flash_width + gap, top, left + width, top + s.row_height}});
    top += s.row_height + cell;

    placed.push_back({PROGRESS_BAR, {left, top, left + width, top + s.bar_height}});
    top += s.bar_height;
    placed.push_back({PROGRESS_LABEL, {left, top, left + width, top + s.text_height}});
    top += s.text_height + cell;

    const int log_height = std::max(static_cast<int>(client.cy) - fixed_height(s), s.text_height);
    placed.push_back({LOG_EDIT, {left, top, left + width, top + log_height}});
    return placed;
}

SIZE natural_client_size(const NaturalSizes& s) {
    const int width = std::max(natural_rows_width(s), s.log_width);
    return {width + 2 * scaled(s, SIDE), fixed_height(s) + s.log_height};
}

SIZE minimum_client_size(const NaturalSizes& s, int log_lines) {
    return {natural_rows_width(s) + 2 * scaled(s, SIDE), fixed_height(s) + log_lines * s.text_height};
}

}  // namespace tamrixisp::win32
