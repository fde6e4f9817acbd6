#pragma once
// The one channel from a job's worker thread to the window: an unbounded FIFO whose put
// never blocks and whose take returns at once.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tamrixisp {

// A tagged message: ("log", text) or ("progress", phase, done, total).
struct QueueItem {
    std::string tag;
    std::string text;  // the status line, or the phase of a progress item
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

class LogQueue {
public:
    void put(QueueItem item) {
        const std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }

    // The oldest item, or nothing when the queue is empty.
    std::optional<QueueItem> take() {
        const std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::deque<QueueItem> items_;
};

}  // namespace tamrixisp
