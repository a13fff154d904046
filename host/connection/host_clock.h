// The clock of the host's time limits: the connections' deadlines and rate
// floors, the wait for room among the answers, the last call at a stop, the stop
// itself. It is the steady clock, which a test may move forward by hand; the
// host's timers wait on it, so that a deadline passes when the moved clock says.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>

namespace vexu::host {

struct host_clock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<host_clock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                          duration(offset_.load(std::memory_order_relaxed)));
    }

    // For a test, before it makes the timers it will drive: from then on the
    // clock may be moved by hand, for every user in the process.
    static void drive_by_hand() noexcept { by_hand_.store(true, std::memory_order_relaxed); }
    static void advance(duration by) noexcept {
        drive_by_hand();
        offset_.fetch_add(by.count(), std::memory_order_relaxed);
    }
    static bool by_hand() noexcept { return by_hand_.load(std::memory_order_relaxed); }

  private:
    static inline std::atomic<rep> offset_{0};
    static inline std::atomic<bool> by_hand_{false};
};

// How long the reactor sleeps for a timer: until it is due; with the clock
// driven by hand, a millisecond at most, so that a timer that a move made due
// fires at once. The host itself never drives it by hand.
struct host_clock_traits {
    static host_clock::duration to_wait_duration(const host_clock::duration& d) {
        constexpr host_clock::duration look_again = std::chrono::milliseconds(1);
        return host_clock::by_hand() && d > look_again ? look_again : d;
    }
    static host_clock::duration to_wait_duration(const host_clock::time_point& t) {
        return to_wait_duration(t - host_clock::now());
    }
};

using host_timer =
    boost::asio::basic_waitable_timer<host_clock, host_clock_traits, boost::asio::any_io_executor>;

}  // namespace vexu::host
