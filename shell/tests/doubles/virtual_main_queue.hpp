#pragma once
// A main queue on a virtual clock: delayed tasks run when the test moves time past their
// deadline, so every delay is tested exactly and instantly.

#include "platform/main_queue.hpp"

#include <cstdint>
#include <map>
#include <utility>

namespace vellumo::testing {

class VirtualMainQueue final : public platform::MainQueue {
public:
    void async(std::function<void()> task) override { after(0, std::move(task)); }

    void after(double seconds, std::function<void()> task) override {
        tasks_.emplace(std::pair(now_ + seconds, next_++), std::move(task));
    }

    double now() const { return now_; }
    bool idle() const { return tasks_.empty(); }
    std::size_t pending() const { return tasks_.size(); }

    // Runs every task due up to now + `seconds`, in deadline order, then sets the clock there.
    void advance(double seconds) {
        const double until = now_ + seconds;
        while (!tasks_.empty() && tasks_.begin()->first.first <= until + 1e-9) runFirst();
        now_ = until;
    }

    // Runs tasks until none is left (or `limit` seconds have passed).
    void runUntilIdle(double limit = 1e6) {
        const double until = now_ + limit;
        while (!tasks_.empty() && tasks_.begin()->first.first <= until) runFirst();
    }

private:
    void runFirst() {
        auto node = tasks_.extract(tasks_.begin());
        now_ = std::max(now_, node.key().first);
        node.mapped()();
    }

    double now_ = 0;
    std::uint64_t next_ = 0;  // keeps tasks due at the same time in the order they were queued
    std::map<std::pair<double, std::uint64_t>, std::function<void()>> tasks_;
};

}  // namespace vellumo::testing
