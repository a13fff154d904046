#include "host/connection/descriptor_wait.h"

#include <boost/asio/error.hpp>
#include <utility>

namespace vexu::host {

namespace asio_detail = boost::asio::detail;

descriptor_wait::wait_op::wait_op(descriptor_wait& owner)
    : reactor_op(boost::system::error_code(), &wait_op::perform, &wait_op::complete),
      owner_(owner) {
    cancellation_key_ = this;
}

// The reactor asks whether the wait is over: when the descriptor's readiness
// came (an edge, an error or a hang-up), and when a wait starts while the
// reactor still holds a readiness that no wait has taken since. Done and
// exhausted: the readiness is taken, the next wait waits for a new one. At the
// start of a first wait, what the reactor holds is only the new descriptor's
// "ready both ways": not done, the wait waits for the registration's event.
asio_detail::reactor_op::status descriptor_wait::wait_op::perform(reactor_op* base) {
    return static_cast<wait_op*>(base)->owner_.starting_first_ ? not_done : done_and_exhausted;
}

void descriptor_wait::wait_op::complete(void* owner, asio_detail::scheduler_operation* base,
                                        const boost::system::error_code&, std::size_t) {
    auto& op = *static_cast<wait_op*>(base);
    descriptor_wait& self = op.owner_;
    // The last reference may be what keeps self: nothing of it is touched after.
    std::shared_ptr<void> keep = std::move(self.keep_);
    self.waiting_ = false;
    self.pending_first_ = false;
    const boost::system::error_code ec = std::exchange(op.ec_, {});
    if (owner != nullptr) {  // null: the io_context is being destroyed
        self.done_(self.done_context_, ec);
    }
}

descriptor_wait::settle_op::settle_op()
    : reactor_op(boost::system::error_code(), &settle_op::perform, &settle_op::complete) {}

asio_detail::reactor_op::status descriptor_wait::settle_op::perform(reactor_op*) {
    return done_and_exhausted;
}

void descriptor_wait::settle_op::complete(void*, asio_detail::scheduler_operation* base,
                                          const boost::system::error_code&, std::size_t) {
    std::unique_ptr<settle_op> done(static_cast<settle_op*>(base));
}

void descriptor_wait::settle(int direction) {
    auto op = std::make_unique<settle_op>();
    reactor_.start_op(direction, fd_, data_, op.get(), false, true);
    op.release();  // the reactor has it; its completion deletes it
}

descriptor_wait::descriptor_wait(boost::asio::execution_context& context, handler done,
                                 void* done_context)
    : reactor_(boost::asio::use_service<reactor>(context)),
      done_(done),
      done_context_(done_context),
      op_(*this) {
    // Makes the reactor the one the context's run() polls, as a socket does.
    reactor_.init_task();
}

descriptor_wait::~descriptor_wait() {
    forget(false);
}

boost::system::error_code descriptor_wait::watch(int fd) {
    forget(false);
    if (int error = reactor_.register_descriptor(fd, data_)) {
        data_ = nullptr;
        return {error, boost::system::system_category()};
    }
    fd_ = fd;
    first_read_ = true;
    first_write_ = true;
    return {};
}

void descriptor_wait::wait(bool writable, std::shared_ptr<void> keep) {
    if (writable && std::exchange(first_read_, false)) {
        settle(reactor::read_op);
    }
    bool& first = writable ? first_write_ : first_read_;
    keep_ = std::move(keep);
    waiting_ = true;
    pending_direction_ = writable ? reactor::write_op : reactor::read_op;
    starting_first_ = std::exchange(first, false);
    pending_first_ = starting_first_;
    reactor_.start_op(pending_direction_, fd_, data_, &op_, false, true);
    starting_first_ = false;
}

// A first wait still pending has seen no event: the new descriptor's "ready"
// is still what the reactor holds for that side, and is taken before the next
// wait, while the io thread has not run since.
void descriptor_wait::cancel() {
    if (fd_ < 0 || !waiting()) {
        return;
    }
    if (std::exchange(pending_first_, false)) {
        reactor_.cancel_ops_by_key(fd_, data_, pending_direction_, &op_);
        return settle(pending_direction_);
    }
    reactor_.cancel_ops(fd_, data_);
}

void descriptor_wait::forget(bool closing) {
    if (fd_ < 0) {
        return;
    }
    // A pending wait ends as aborted.
    reactor_.deregister_descriptor(fd_, data_, closing);
    reactor_.cleanup_descriptor_data(data_);
    data_ = nullptr;
    fd_ = -1;
}

}  // namespace vexu::host
