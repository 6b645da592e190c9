#pragma once
// An answer the platform waits for (a navigation decision, a dialog's result) that must be given
// exactly once. Copies share one answer: the first call gives it, later calls do nothing, and
// when the last copy goes away unanswered the fallback gives it instead, so a window that
// closes under an open dialog still answers the page.

#include <functional>
#include <memory>
#include <utility>

namespace vellumo::platform {

template <typename... Args>
class Completion {
public:
    Completion(std::function<void(Args...)> answer, std::function<void()> unanswered)
        : state_(std::make_shared<State>(std::move(answer), std::move(unanswered))) {}

    void operator()(Args... args) const {
        if (state_->given) return;
        state_->given = true;
        std::function<void(Args...)> answer = std::move(state_->answer);
        answer(std::forward<Args>(args)...);
    }

    bool given() const { return state_->given; }

private:
    struct State {
        State(std::function<void(Args...)> a, std::function<void()> u) : answer(std::move(a)), unanswered(std::move(u)) {}
        ~State() {
            if (!given && unanswered) unanswered();
        }
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        std::function<void(Args...)> answer;
        std::function<void()> unanswered;
        bool given = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace vellumo::platform
