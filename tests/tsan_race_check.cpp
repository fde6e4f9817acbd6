// Built only with the thread sanitizer: a worker that hands a count to the window past the
// queue, writing a plain member that the window's timer reads. The sanitizer must report
// this race under the shipped suppressions, which would hide nothing of ours; a suppression
// of the whole of QtCore hid it, since the worker's stack begins in QThread.

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

#include "base/utf8_locale.hpp"

namespace {

class Window {
public:
    // The fault under test: the worker writes this directly instead of putting an item on
    // the window's queue.
    int blocks_written = 0;
    int blocks_shown = 0;

    void poll() { blocks_shown = blocks_written; }
};

}  // namespace

int main(int argc, char** argv) {
    tamrixisp::choose_utf8_character_type();
    QCoreApplication app(argc, argv);
    Window window;
    // The worker writes its counts, 1 to 64 over and over, until a tick has shown one, so
    // that writes and reads meet with nothing of Qt's between them, on one core as on many:
    // a worker that wrote its counts and ended before the first tick handed them over
    // through the finished signal's queue, which orders the two, and the race went
    // unreported. The flag is relaxed, which orders nothing.
    std::atomic<bool> polled{false};
    std::unique_ptr<QThread> worker(QThread::create([&window, &polled] {
        for (int block = 1; !polled.load(std::memory_order_relaxed); block = block % 64 + 1)
            window.blocks_written = block;
    }));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&window, &polled] {
        window.poll();
        if (window.blocks_shown > 0) polled.store(true, std::memory_order_relaxed);
    });
    poll.start(1);
    QObject::connect(worker.get(), &QThread::finished, &app, [&window] {
        window.poll();
        QCoreApplication::quit();
    });
    worker->start();
    app.exec();
    worker->wait();
    return window.blocks_shown > 0 && window.blocks_shown == window.blocks_written ? 0 : 1;
}
