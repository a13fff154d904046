// A module call run as a stackful coroutine on its connection's io thread. The
// module's code is synchronous; where it would wait (for a socket, for the
// client's body) the fiber suspends, the io thread goes on serving its other
// connections, and the wait's completion resumes the fiber on the same thread.
// No thread sleeps for the call.
#pragma once

#include <functional>
#include <memory>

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
    // A fiber of the thread's, with its stack, that runs call after call.
    class carrier;

    std::function<void()> body_;
    std::unique_ptr<carrier> carrier_;  // the thread's, lent to this call until it ends
    bool done_ = false;
    call_fiber* outer_ = nullptr;
};

}  // namespace vexu::host
