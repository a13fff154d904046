// A module call on its connection's io thread, as a fiber: for a module that
// asks for the host's socket waits. Its socket waits and its ReadClient calls
// suspend the fiber, and their completions resume it, on the connection's io
// thread; no thread sleeps for the call. One per connection, reused call after
// call, so that its timer and its descriptor's registration carry over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "extension_host/extension_call.h"
#include "host/connection/call_fiber.h"
#include "host/connection/descriptor_wait.h"
#include "host/connection/host_clock.h"

namespace vexu::host {

class loop_call {
  public:
    // What a call needs of its connection; called on the connection's strand.
    class connection {
      public:
        // Body bytes for the module; done runs once, on the strand, perhaps
        // before this returns.
        virtual void read_for_module(
            void* data, std::size_t size,
            std::function<void(extension_host::body_source::result)> done) = 0;
        // The call has returned; the fiber is gone.
        virtual void call_ended(DWORD result) = 0;

      protected:
        ~connection() = default;
    };

    loop_call(const boost::asio::any_io_executor& executor, connection& owner);
    loop_call(const loop_call&) = delete;
    loop_call& operator=(const loop_call&) = delete;

    // The pending handlers hold the connection through this while they wait.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // Where the call's ReadClient gets the rest of a body, through the fiber.
    std::shared_ptr<extension_host::body_source> body();

    // Calls the module for call.
    using module_function = std::function<DWORD(extension_host::extension_call& call)>;

    // Runs module(*call) as a fiber until its first wait, and holds call until
    // it returns; call_ended() follows. A module function that captures no more
    // than a pointer costs no allocation.
    void start(std::shared_ptr<extension_host::extension_call> call, module_function module);

  private:
    class fiber_body;
    void resume();
    static int wait_on_loop(void* context, int fd, short events, int milliseconds);
    int wait_in_fiber(int fd, short events, int milliseconds);
    static void on_wait_done(void* context, const boost::system::error_code& ec);
    void arm_wait_timer();
    void forget_watched();
    extension_host::body_source::result read(void* buffer, std::size_t size);

    connection& owner_side_;
    std::weak_ptr<void> owner_;
    // The running call's; the fiber is made in place, call after call.
    std::shared_ptr<extension_host::extension_call> call_;
    module_function module_;
    std::optional<call_fiber> fiber_;
    DWORD result_ = 0;
    // The socket waits' time limit.
    host_timer wait_timer_;
    bool wait_timer_pending_ = false;
    host_clock::time_point wait_timer_expiry_;
    host_clock::time_point wait_limit_;
    bool waiting_ = false;
    bool wait_timed_out_ = false;
    boost::system::error_code wait_ec_;
    // The module's descriptor its waits are on, registered with the io thread.
    descriptor_wait watched_;
};

}  // namespace vexu::host
