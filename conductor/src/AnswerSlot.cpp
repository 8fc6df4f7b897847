#include "AnswerSlot.h"

void AnswerSlot::arm(Kind kind, const MirrorParams& profile) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    hasAnswer_ = false;
    kind_ = kind;
    profile_ = profile;
    answer_ = Answer{};
}

std::optional<MirrorParams> AnswerSlot::pendingSetup() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!armed_ || hasAnswer_ || kind_ != Kind::Setup) return std::nullopt;
    return profile_;
}

bool AnswerSlot::takeLocked(const Answer& answer) {
    if (!armed_ || hasAnswer_) return false;
    answer_ = answer;
    hasAnswer_ = true;
    answered_.notify_all();
    return true;
}

bool AnswerSlot::offer(Kind kind, const Answer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    return kind_ == kind && takeLocked(answer);
}

bool AnswerSlot::offerAny(int result) {
    Answer a;
    a.result = result;
    std::lock_guard<std::mutex> lock(mutex_);
    return takeLocked(a);
}

std::optional<AnswerSlot::Answer> AnswerSlot::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool answered = answered_.wait_for(lock, timeout, [this] { return hasAnswer_; });
    armed_ = false;
    hasAnswer_ = false;
    if (!answered) return std::nullopt;
    return answer_;
}
