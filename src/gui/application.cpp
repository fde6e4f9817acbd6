#include "gui/application.hpp"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tamrixisp {
namespace {

constexpr const char* NO_DISPLAY = "tamrixisp_gui: no display found; tamrixisp is the command-line flasher\n";

// Qt's messages while the application object is made. A platform plugin that cannot start
// warns first (cannot connect to the display, cannot load the plugin) and then aborts with a
// fatal message that tells the user to reinstall the program; held back, the warnings are
// passed on only when the object was made after all.
struct HeldMessage {
    QtMsgType type;
    // Qt's own names of the file, function and category, which live as long as the program.
    const char* file;
    int line;
    const char* function;
    const char* category;
    QString text;
};

std::mutex held_mutex;
std::vector<HeldMessage> held;

void hold_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        std::fputs(NO_DISPLAY, stderr);
        std::_Exit(1);
    }
    const std::scoped_lock lock(held_mutex);
    held.push_back({type, context.file, context.line, context.function, context.category, text});
}

}  // namespace

std::unique_ptr<QApplication> application_on_a_display(int& argc, char** argv) {
    const QtMessageHandler previous = qInstallMessageHandler(hold_message);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    const std::scoped_lock lock(held_mutex);
    for (const auto& message : held)
        qt_message_output(message.type,
                          QMessageLogContext(message.file, message.line, message.function, message.category),
                          message.text);
    held.clear();
    return app;
}

}  // namespace tamrixisp
