// A time limit on a connection's current socket operation. When it passes, the
// operation is cancelled, and timed_out() tells that from any other cancel. One
// wait is pending on the timer at a time: arm() only moves the limit, and the
// timer is set again only for a limit earlier than the pending wait's expiry.
// Used on the connection's strand only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>

#include "host/connection/host_clock.h"

namespace vexu::host {

class deadline {
  public:
    using clock = host_clock;

    explicit deadline(boost::asio::ip::tcp::socket& socket);

    // The timer's wait holds this weakly: a wait left pending after the last
    // request does not keep a closed connection alive.
    void set_owner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

    void arm(clock::duration timeout);
    // Brings the limit forward to at; a later one than what is armed changes nothing.
    void tighten(clock::time_point at);
    void disarm() { limit_ = clock::time_point::max(); }
    // No further wait; for a connection that closes.
    void cancel();

    // The operation that ended with ec was cancelled because the limit passed.
    bool timed_out(const boost::system::error_code& ec) const;

  private:
    void wait(clock::time_point expiry);
    void on_timer(unsigned wait, boost::system::error_code ec);

    boost::asio::ip::tcp::socket& socket_;
    host_timer timer_;
    std::weak_ptr<const void> owner_;
    clock::time_point limit_ = clock::time_point::max();
    clock::time_point expiry_;
    bool pending_ = false;
    unsigned wait_ = 0;  // tells the pending wait from ones that were replaced
    bool passed_ = false;
};

}  // namespace vexu::host
