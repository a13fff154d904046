// A module call run as a stackful coroutine on its connection's io thread. The
// module's code is synchronous; where it would wait (for a socket, for the
// client's body) the fiber suspends, the io thread goes on serving its other
// connections, and the wait's completion resumes the fiber on the same thread.
// No thread sleeps for the call.
#pragma once

#include <boost/context/fiber.hpp>
#include <functional>

namespace vexu::host {

class call_fiber {
  public:
    // The body runs from the first resume(); it must not throw. A body that
    // captures no more than a pointer is held without an allocation.
    explicit call_fiber(std::function<void()> body);
    call_fiber(const call_fiber&) = delete;
    call_fiber& operator=(const call_fiber&) = delete;
    ~call_fiber();

    // Runs the body until it suspends or ends. From the thread's own stack only,
    // never from within a fiber.
    void resume();
    bool done() const { return done_; }
    // Within the body: back to the resume() that ran it.
    void suspend();

    // The fiber running on this thread now, or null.
    static call_fiber* current();

  private:
    std::function<void()> body_;
    boost::context::fiber fiber_;  // the suspended fiber, while the thread runs
    boost::context::fiber back_;   // the thread's side, while the fiber runs
    bool done_ = false;
    call_fiber* outer_ = nullptr;
    // For the sanitizers, which follow the stack switches.
    const void* stack_bottom_ = nullptr;
    std::size_t stack_size_ = 0;
    const void* thread_bottom_ = nullptr;
    std::size_t thread_size_ = 0;
    void* thread_fake_ = nullptr;
    void* fiber_fake_ = nullptr;
    void* tsan_fiber_ = nullptr;
    void* tsan_thread_ = nullptr;
};

}  // namespace vexu::host
