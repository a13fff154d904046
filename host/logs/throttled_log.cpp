/*
 * Limits repeated messages by the time of the last one let through and a count of those held back.
 */
#include "host/logs/throttled_log.h"

namespace vexu::host {

std::string throttled_log::held_back_note() const {
    return " (" + std::to_string(held_back_) + " more since the last report)";
}

std::optional<std::string> throttled_log::admit(std::string_view message, clock::time_point now) {
    // With a one-second interval, messages at 0, 0.3, 0.6 and 1.2 s give two lines, the second
    // noting 2 more.
    if (last_ && now - *last_ < interval_) {
        ++held_back_;
        last_message_ = message;
        return std::nullopt;
    }
    last_ = now;
    std::string line(message);
    if (held_back_ > 0) {
        line += held_back_note();
        held_back_ = 0;
    }
    return line;
}

std::optional<std::string> throttled_log::flush() {
    if (held_back_ == 0) {
        return std::nullopt;
    }
    std::string line = last_message_ + held_back_note();
    held_back_ = 0;
    // Lets the next message through without waiting.
    last_.reset();
    return line;
}

}  // namespace vexu::host
