/*
 * Limits socket operations with a timer that may fire early: arm() and tighten() set limit_, and
 * on_timer() either waits again for the time left or cancels the socket's operations and sets
 * passed_, which timed_out() reads.
 */
#include "host/connection/deadline.h"

#include <boost/asio/error.hpp>

namespace vexu::host {

using boost::system::error_code;

deadline::deadline(boost::asio::ip::tcp::socket& socket)
    : socket_(socket), timer_(socket.get_executor()) {}

void deadline::arm(clock::duration timeout) {
    limit_ = clock::now() + timeout;
    passed_ = false;
    // Armed for 30 seconds at 0 and again at 10, the timer still fires at 30, then waits on until
    // 40.
    if (!pending_ || limit_ < expiry_) {
        wait(limit_);
    }
}

void deadline::tighten(clock::time_point at) {
    if (at >= limit_) {
        return;
    }
    limit_ = at;
    passed_ = false;
    if (!pending_ || limit_ < expiry_) {
        wait(limit_);
    }
}

void deadline::cancel() {
    disarm();
    timer_.cancel();
    pending_ = false;
}

bool deadline::timed_out(const error_code& ec) const {
    return passed_ && ec == boost::asio::error::operation_aborted;
}

// Setting the expiry cancels a pending wait; its handler sees a newer wait and
// does nothing.
void deadline::wait(clock::time_point expiry) {
    expiry_ = expiry;
    pending_ = true;
    // A handler already queued when the timer is set again may carry no error; only its older
    // number gives it away.
    unsigned current = ++wait_;
    timer_.expires_at(expiry);
    timer_.async_wait([this, owner = owner_, current](error_code ec) {
        // The members are touched only while the owner lives; if set_owner() was not called before
        // the wait, the lock fails and the limit has no effect.
        if (auto alive = owner.lock()) {
            on_timer(current, ec);
        }
    });
}

void deadline::on_timer(unsigned wait, error_code ec) {
    if (wait != wait_) {
        return;
    }
    pending_ = false;
    if (ec || limit_ == clock::time_point::max()) {
        return;
    }
    if (clock::now() < limit_) {
        return this->wait(limit_);  // armed again since the wait began
    }
    limit_ = clock::time_point::max();
    passed_ = true;
    error_code ignored;
    socket_.cancel(ignored);
}

}  // namespace vexu::host
