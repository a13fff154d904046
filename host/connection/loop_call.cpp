#include "host/connection/loop_call.h"

#include <poll.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace vexu::host {

namespace net = boost::asio;
using boost::system::error_code;

// Only the fiber and the handlers that resume it run the call, all on the
// connection's strand; a wait's handlers resume the fiber once both (the
// descriptor's and the time limit's) have run, so that nothing of a finished
// wait is left pending.

class loop_call::fiber_body : public extension_host::body_source {
  public:
    explicit fiber_body(loop_call& call) : call_(call) {}
    result read(void* buffer, std::size_t size) override { return call_.read(buffer, size); }

  private:
    loop_call& call_;
};

loop_call::loop_call(const net::any_io_executor& executor, connection& owner)
    : owner_side_(owner), wait_timer_(executor), watched_(executor) {}

std::shared_ptr<extension_host::body_source> loop_call::body() {
    return std::make_shared<fiber_body>(*this);
}

void loop_call::start(extension_host::extension_call& call, std::function<DWORD()> module) {
    call.set_socket_wait({&loop_call::wait_on_loop, this});
    fiber_ =
        std::make_unique<call_fiber>([this, module = std::move(module)] { result_ = module(); });
    resume();
}

void loop_call::resume() {
    fiber_->resume();
    if (fiber_->done()) {
        fiber_.reset();
        forget_watched();
        owner_side_.call_ended(result_);
    }
}

int loop_call::wait_on_loop(void* context, int fd, short events, int milliseconds) {
    auto& self = *static_cast<loop_call*>(context);
    if (!self.fiber_ || call_fiber::current() != self.fiber_.get()) {
        errno = EINVAL;  // not within the call it was offered for
        return -1;
    }
    if (events == 0) {
        if (fd == self.watched_fd_) {
            self.forget_watched();
        }
        return 0;
    }
    return self.wait_in_fiber(fd, events, milliseconds);
}

// The descriptor stays registered with the io thread from one wait to the next
// until the module says it closes (or the call ends): one epoll_ctl per wait.
int loop_call::wait_in_fiber(int fd, short events, int milliseconds) {
    if (fd != watched_fd_) {
        forget_watched();
        error_code ec;
        watched_.assign(fd, ec);
        if (ec) {
            errno = ec.value();
            return -1;
        }
        watched_fd_ = fd;
    }
    wait_limit_ = milliseconds >= 0
                      ? std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)
                      : std::chrono::steady_clock::time_point::max();
    wait_timed_out_ = false;
    if (wait_limit_ != std::chrono::steady_clock::time_point::max() &&
        (!wait_timer_pending_ || wait_limit_ < wait_timer_expiry_)) {
        arm_wait_timer();
    }
    error_code wait_ec;
    waiting_ = true;
    watched_.async_wait((events & POLLOUT) != 0 ? net::posix::descriptor_base::wait_write
                                                : net::posix::descriptor_base::wait_read,
                        [this, keep = owner_.lock(), &wait_ec](error_code ec) {
                            wait_ec = ec;
                            resume();
                        });
    fiber_->suspend();
    waiting_ = false;
    if (wait_timed_out_) {
        return 0;
    }
    if (wait_ec) {
        errno = wait_ec == net::error::operation_aborted ? EINTR : wait_ec.value();
        return -1;
    }
    if ((events & POLLOUT) == 0) {
        return POLLIN;
    }
    // Writable may also mean failed (a refused connect): the caller tells them apart.
    pollfd look{fd, events, 0};
    return ::poll(&look, 1, 0) == 1 ? look.revents : events;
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
        if (std::chrono::steady_clock::now() < wait_limit_) {
            return arm_wait_timer();
        }
        wait_timed_out_ = true;
        error_code ignored;
        watched_.cancel(ignored);
    });
}

void loop_call::forget_watched() {
    if (watched_fd_ >= 0) {
        watched_.release();
        watched_fd_ = -1;
    }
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
