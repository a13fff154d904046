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
    // as forget(false) leaves). The first wait starts before the io thread runs
    // again.
    boost::system::error_code watch(int fd);
    int watched() const { return fd_; }

    // Until fd is readable (or writable); keep lives until the handler has run.
    // A readiness that came since the last wait ended ends this one at once,
    // and so does readiness there before watch().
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
    // attempt finds otherwise. The first wait each way leaves that aside and
    // waits for what the registration reports (readiness already there too): for
    // reading, the registration's own event, still to come while the io thread
    // has not run since watch(); for writing, the event of the epoll_ctl that
    // adds the write side with that wait. Where that "ready" would outlive the
    // first wait (a first wait for writing while the read side's event may come,
    // a first wait cancelled before any event), one of these tells the reactor
    // "taken" for that side. It owns itself: it is rare, and may outlive this.
    struct settle_op : boost::asio::detail::reactor_op {
        settle_op();
        static status perform(reactor_op* base);
        static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                             const boost::system::error_code& ec, std::size_t bytes);
    };
    void settle(int direction);

    reactor& reactor_;
    handler done_;
    void* done_context_;
    int fd_ = -1;
    reactor::per_descriptor_data data_ = nullptr;
    wait_op op_;
    std::shared_ptr<void> keep_;
    bool waiting_ = false;
    bool first_read_ = false;      // no read wait since watch()
    bool first_write_ = false;     // no write wait since watch()
    bool starting_first_ = false;  // within the start of a first wait
    bool pending_first_ = false;   // the pending wait is a first one
    int pending_direction_ = 0;
};

}  // namespace vexu::host
