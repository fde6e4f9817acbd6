#pragma once
// The window's controls by their IDs (GetDlgItem), in Tab order. Programs that drive the
// window from outside, as its tests do, find each control by these.

namespace tamrixisp::win32 {

enum ControlId : int {
    PORT_LABEL = 100,
    PORT_COMBO,
    REFRESH_BUTTON,
    RETRY_LABEL,
    RETRY_EDIT,
    FIRMWARE_LABEL,
    FIRMWARE_EDIT,
    BROWSE_BUTTON,
    FLASH_BUTTON,
    ERASE_BUTTON,
    PROGRESS_BAR,
    PROGRESS_LABEL,
    LOG_EDIT,
};

}  // namespace tamrixisp::win32
