#pragma once

#include <QApplication>

#include <memory>

namespace tamrixisp {

// The window program's application object, on the platform Qt picks as always (-platform,
// QT_QPA_PLATFORM, DISPLAY, WAYLAND_DISPLAY). When Qt finds no display to draw on, the
// program ends there with one line on the error stream and status 1, where Qt would
// abort it with a core dump; it does not return then. `argc` and `argv` must outlive the
// object, as QApplication's own do.
std::unique_ptr<QApplication> application_on_a_display(int& argc, char** argv);

}  // namespace tamrixisp
