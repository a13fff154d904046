// A module's socket waited on by the io thread that runs the module's call. The
// descriptor is registered with that thread's reactor once, edge-triggered, and
// stays registered from one wait to the next: a wait re-arms nothing and costs
// no system call, and a descriptor the module is about to close leaves without
// one too (closing it takes it out of epoll). Asio's own descriptor objects
// re-arm with an epoll_ctl on every async_wait; this speaks to the reactor.
//
// One wait at a time, started and ended on the io thread; the io_context must be
// run by that one thread. Built on Asio's internal reactor interface as Boost
// 1.81 has it: a Boost that changes it fails to build here rather than run.
#pragma once

// The io_context first: the reactor's header needs what it declares.
#include <boost/asio/io_context.hpp>
// clang-format off
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
// clang-format on
#include <boost/system/error_code.hpp>
#include <memory>
#include <type_traits>

namespace vexu::host {

class descriptor_wait {
  public:
    // Runs on the io thread when a wait ends: ec is empty when the descriptor
    // became ready, operation_aborted after cancel() or forget().
    using handler = void (*)(void* context, const boost::system::error_code& ec);

    descriptor_wait(boost::asio::execution_context& context, handler done, void* done_context);
    descriptor_wait(const descriptor_wait&) = delete;
    descriptor_wait& operator=(const descriptor_wait&) = delete;
    // A descriptor still registered leaves with an EPOLL_CTL_DEL: it stays open.
    ~descriptor_wait();

    // Registers fd in place of the descriptor registered before (which leaves
    // as forget(false) leaves); keep lives until the reactor has let go of what
    // it was told here.
    boost::system::error_code watch(int fd, std::shared_ptr<void> keep = nullptr);
    int watched() const { return fd_; }

    // Until fd is readable (or writable); keep lives until the handler has run.
    // A readiness that came since the last wait ended ends this one at once
    // (and readiness there before watch() counts as having come).
    void wait(bool writable, std::shared_ptr<void> keep);
    bool waiting() const { return waiting_; }
    void cancel();

    // The descriptor leaves the reactor; closing: the module closes it now, and
    // the close takes it out of epoll, so no epoll_ctl is made.
    void forget(bool closing);

  private:
    using reactor = boost::asio::detail::reactor;
    static_assert(std::is_same_v<reactor, boost::asio::detail::epoll_reactor>,
                  "edge-triggered waits need the epoll reactor");

    struct wait_op : boost::asio::detail::reactor_op {
        explicit wait_op(descriptor_wait& owner);
        static status perform(reactor_op* base);
        static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                             const boost::system::error_code& ec, std::size_t bytes);
        descriptor_wait& owner_;
    };

    // A descriptor new to the reactor counts as ready both ways until an
    // attempt finds otherwise; one of these per direction tells it "taken" so
    // that the first wait waits (what is there already, the registration itself
    // reports): the read side's at watch(), the write side's before its first
    // wait, which most descriptors never make (its registration comes with it).
    struct settle_op : boost::asio::detail::reactor_op {
        settle_op();
        static status perform(reactor_op* base);
        static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                             const boost::system::error_code& ec, std::size_t bytes);
        std::shared_ptr<void> keep_;
        bool pending_ = false;
    };

    reactor& reactor_;
    handler done_;
    void* done_context_;
    int fd_ = -1;
    reactor::per_descriptor_data data_ = nullptr;
    wait_op op_;
    settle_op settle_[2];
    void settle(int direction, const std::shared_ptr<void>& keep);

    std::shared_ptr<void> keep_;
    bool waiting_ = false;
    bool write_settled_ = false;
};

}  // namespace vexu::host
