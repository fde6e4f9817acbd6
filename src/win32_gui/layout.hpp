#pragma once
// Where each control of the window stands: one column of five rows, each row's cell with a
// margin of 6 pixels left and right and 4 above and below (at 96 DPI, scaled to the
// window's). Rows 0 and 1 keep their controls' natural widths, row 2 shares its spare width
// equally between the two action buttons, the progress bar and the log take the full width,
// and all extra height goes to the log.

#include <windows.h>

#include <vector>

namespace tamrixisp::win32 {

// The controls' natural sizes, measured in the window's font, in pixels at its DPI.
struct NaturalSizes {
    UINT dpi;
    int row_height;   // a field, a button, the drop-down's closed box
    int text_height;  // a line of the labels' text
    int bar_height;   // the progress bar
    int port_label, port_combo, refresh, retry_label, retry_edit;
    int firmware_label, firmware_edit, browse;
    int flash, erase;
    int log_width, log_height;
};

struct Placement {
    int id;  // win32_gui/control_ids.hpp
    RECT rect;
};

// Every control's place in a client area of `client` pixels; controls do not shrink below
// their natural sizes, so a client area smaller than natural_client_size cuts them off.
std::vector<Placement> lay_out(const NaturalSizes& sizes, SIZE client);
// The client area in which every control has its natural size: the window's first size.
SIZE natural_client_size(const NaturalSizes& sizes);
// The smallest client area the window may be resized to: the rows' natural width, and a log
// of `log_lines` lines.
SIZE minimum_client_size(const NaturalSizes& sizes, int log_lines);

}  // namespace tamrixisp::win32
