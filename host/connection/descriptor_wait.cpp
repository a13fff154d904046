#include "host/connection/descriptor_wait.h"

#include <boost/asio/error.hpp>
#include <utility>

namespace vexu::host {

namespace asio_detail = boost::asio::detail;

descriptor_wait::wait_op::wait_op(descriptor_wait& owner)
    : reactor_op(boost::system::error_code(), &wait_op::perform, &wait_op::complete),
      owner_(owner) {}

// The reactor asks whether the wait is over: when the descriptor's readiness
// came (an edge, an error or a hang-up), and when a wait starts while the
// reactor still holds a readiness that no wait has taken since. Done and
// exhausted: the readiness is taken, the next wait waits for a new one.
asio_detail::reactor_op::status descriptor_wait::wait_op::perform(reactor_op*) {
    return done_and_exhausted;
}

void descriptor_wait::wait_op::complete(void* owner, asio_detail::scheduler_operation* base,
                                        const boost::system::error_code&, std::size_t) {
    auto& op = *static_cast<wait_op*>(base);
    descriptor_wait& self = op.owner_;
    // The last reference may be what keeps self: nothing of it is touched after.
    std::shared_ptr<void> keep = std::move(self.keep_);
    self.waiting_ = false;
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
    auto& op = *static_cast<settle_op*>(base);
    op.pending_ = false;
    std::shared_ptr<void> keep = std::move(op.keep_);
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

boost::system::error_code descriptor_wait::watch(int fd, std::shared_ptr<void> keep) {
    forget(false);
    if (int error = reactor_.register_descriptor(fd, data_)) {
        data_ = nullptr;
        return {error, boost::system::system_category()};
    }
    fd_ = fd;
    write_settled_ = false;
    settle(reactor::read_op, keep);
    return {};
}

// (One still on its way from a descriptor before: that direction's first wait
// may end at once, for nothing.)
void descriptor_wait::settle(int direction, const std::shared_ptr<void>& keep) {
    settle_op& op = settle_[direction == reactor::read_op ? 0 : 1];
    if (!op.pending_) {
        op.pending_ = true;
        op.keep_ = keep;
        reactor_.start_op(direction, fd_, data_, &op, false, true);
    }
}

void descriptor_wait::wait(bool writable, std::shared_ptr<void> keep) {
    if (writable && !write_settled_) {
        write_settled_ = true;
        settle(reactor::write_op, keep);
    }
    keep_ = std::move(keep);
    waiting_ = true;
    reactor_.start_op(writable ? reactor::write_op : reactor::read_op, fd_, data_, &op_, false,
                      true);
}

void descriptor_wait::cancel() {
    if (fd_ >= 0 && waiting()) {
        reactor_.cancel_ops(fd_, data_);
    }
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
