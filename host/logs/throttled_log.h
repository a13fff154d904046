// A log line that may repeat many times a second (a failing accept) is written at
// most once an interval; the lines held back in between are counted, and the next
// line written says how many there were.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexu::host {

class throttled_log {
  public:
    using clock = std::chrono::steady_clock;

    explicit throttled_log(clock::duration interval) : interval_(interval) {}

    // The line to write for this occurrence of message, or nullopt to hold it back.
    std::optional<std::string> admit(std::string_view message, clock::time_point now);
    // What was held back since the last line written, as a line of its own, once the
    // occurrences have stopped; nullopt when nothing was.
    std::optional<std::string> flush();

  private:
    std::string held_back_note() const;

    clock::duration interval_;
    std::optional<clock::time_point> last_;
    std::uint64_t held_back_ = 0;
    std::string last_message_;
};

}  // namespace vexu::host
