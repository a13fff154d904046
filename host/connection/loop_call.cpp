#include "host/connection/loop_call.h"

#include <poll.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace vexu::host {

namespace net = boost::asio;
using boost::system::error_code;

// Only the fiber and the handlers that resume it run the call, all on the
// connection's io thread, the one thread that runs its context: a body read's
// on the strand, a socket wait's from the reactor (descriptor_wait). The time
// limit's timer stays armed from one wait to the next and only cancels a wait;
// the wait's own end resumes the fiber.

class loop_call::fiber_body : public extension_host::body_source {
  public:
    explicit fiber_body(loop_call& call) : call_(call) {}
    result read(void* buffer, std::size_t size) override { return call_.read(buffer, size); }

  private:
    loop_call& call_;
};

loop_call::loop_call(const net::any_io_executor& executor, connection& owner)
    : owner_side_(owner),
      wait_timer_(executor),
      watched_(net::query(executor, net::execution::context), &loop_call::on_wait_done, this) {}

std::shared_ptr<extension_host::body_source> loop_call::body() {
    return std::make_shared<fiber_body>(*this);
}

void loop_call::start(std::shared_ptr<extension_host::extension_call> call,
                      module_function module) {
    call_ = std::move(call);
    module_ = std::move(module);
    call_->set_socket_wait({&loop_call::wait_on_loop, this});
    fiber_.emplace([this] { result_ = module_(*call_); });
    resume();
}

void loop_call::resume() {
    fiber_->resume();
    if (fiber_->done()) {
        fiber_.reset();
        forget_watched();
        module_ = nullptr;
        call_.reset();
        owner_side_.call_ended(result_);
    }
}

int loop_call::wait_on_loop(void* context, int fd, short events, int milliseconds) {
    auto& self = *static_cast<loop_call*>(context);
    if (!self.fiber_ || call_fiber::current() != &*self.fiber_) {
        errno = EINVAL;  // not within the call it was offered for
        return -1;
    }
    if (events == 0) {
        if (fd == self.watched_.watched()) {
            self.watched_.forget(true);  // the close takes it out of epoll
        }
        return 0;
    }
    return self.wait_in_fiber(fd, events, milliseconds);
}

// The descriptor stays registered with the io thread from one wait to the next
// until the module says it closes (or the call ends): one epoll_ctl for all its
// waits.
int loop_call::wait_in_fiber(int fd, short events, int milliseconds) {
    if (fd != watched_.watched()) {
        if (error_code ec = watched_.watch(fd)) {
            errno = ec.value();
            return -1;
        }
    }
    wait_limit_ = milliseconds >= 0 ? host_clock::now() + std::chrono::milliseconds(milliseconds)
                                    : host_clock::time_point::max();
    wait_timed_out_ = false;
    if (wait_limit_ != host_clock::time_point::max() &&
        (!wait_timer_pending_ || wait_limit_ < wait_timer_expiry_)) {
        arm_wait_timer();
    }
    const bool writable = (events & POLLOUT) != 0;
    for (;;) {
        waiting_ = true;
        // Only the pending wait holds the connection: a fiber that is never
        // resumed (the io thread stopped) keeps nothing on its stack.
        watched_.wait(writable, owner_.lock());
        fiber_->suspend();
        waiting_ = false;
        if (wait_timed_out_) {
            return 0;
        }
        if (wait_ec_) {
            errno = wait_ec_ == net::error::operation_aborted ? EINTR : wait_ec_.value();
            return -1;
        }
        if (!writable) {
            return POLLIN;  // perhaps for nothing: the module's read tells
        }
        // Writable may also mean failed (a refused connect): the caller tells
        // them apart. A wait may also end for nothing (a readiness counted
        // from before): look.
        pollfd look{fd, events, 0};
        if (::poll(&look, 1, 0) == 1) {
            return look.revents;
        }
    }
}

void loop_call::on_wait_done(void* context, const error_code& ec) {
    auto& self = *static_cast<loop_call*>(context);
    self.wait_ec_ = ec;
    self.resume();
}

// The timer is set only for a limit earlier than the one it waits for, and
// stays when a wait ends: most waits cost it nothing.
void loop_call::arm_wait_timer() {
    wait_timer_pending_ = true;
    wait_timer_expiry_ = wait_limit_;
    wait_timer_.expires_at(wait_limit_);
    wait_timer_.async_wait([this, weak = owner_, expiry = wait_limit_](error_code ec) {
        auto alive = weak.lock();
        if (!alive || ec || wait_timer_expiry_ != expiry) {
            return;
        }
        wait_timer_pending_ = false;
        if (!waiting_) {
            return;
        }
        if (host_clock::now() < wait_limit_) {
            return arm_wait_timer();
        }
        wait_timed_out_ = true;
        watched_.cancel();
    });
}

// The module may keep the descriptor open past its call.
void loop_call::forget_watched() {
    watched_.forget(false);
}

// The connection's reader completes later (the fiber suspends meanwhile) or at
// once, when there is nothing to read.
extension_host::body_source::result loop_call::read(void* buffer, std::size_t size) {
    extension_host::body_source::result got;
    bool done = false;
    bool suspended = false;
    owner_side_.read_for_module(buffer, size,
                                [this, keep = owner_.lock(), &got, &done,
                                 &suspended](extension_host::body_source::result result) {
                                    got = result;
                                    done = true;
                                    if (suspended) {
                                        resume();
                                    }
                                });
    if (!done) {
        suspended = true;
        fiber_->suspend();
    }
    return got;
}

}  // namespace vexu::host
