#include "host/connection/call_fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXU_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VEXU_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VEXU_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VEXU_FIBER_TSAN 1
#endif

#ifdef VEXU_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#ifdef VEXU_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace vexu::host {

namespace ctx = boost::context;

namespace {

// The module keeps a 16 KiB read-ahead on its stack among much else; the
// sanitizers' red zones need several times more.
#if defined(VEXU_FIBER_ASAN) || defined(VEXU_FIBER_TSAN)
constexpr std::size_t stack_size = 4 * 1024 * 1024;
#else
constexpr std::size_t stack_size = 512 * 1024;
#endif
// Below each stack, a page that faults: an overflow crashes rather than
// writing over another fiber's stack.
const std::size_t guard_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
// Fibers kept per io thread for the next calls, their stacks mapped and their
// pages touched: a call takes one rather than making a fiber.
constexpr std::size_t kept_fibers = 64;

thread_local call_fiber* running = nullptr;

struct mapped_stack_allocator {
    ctx::stack_context allocate() {
        void* base = ::mmap(nullptr, stack_size + guard_size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) {
            throw std::bad_alloc();
        }
        ::mprotect(base, guard_size, PROT_NONE);
        ctx::stack_context stack;
        stack.size = stack_size;
        stack.sp = static_cast<char*>(base) + guard_size + stack_size;
        return stack;
    }
    void deallocate(ctx::stack_context& stack) noexcept {
        ::munmap(static_cast<char*>(stack.sp) - stack_size - guard_size, stack_size + guard_size);
    }
};

}  // namespace

// Runs its calls' bodies one after the other in a loop on its own stack; between
// calls it is parked, suspended at the loop's top, in its thread's pool.
class call_fiber::carrier {
  public:
    carrier() {
        ctx::stack_context stack = mapped_stack_allocator{}.allocate();
        stack_bottom_ = static_cast<char*>(stack.sp) - stack.size;
        stack_size_ = stack.size;
        fiber_ = ctx::fiber(std::allocator_arg, ctx::preallocated(stack.sp, stack.size, stack),
                            mapped_stack_allocator{},
                            [this](ctx::fiber&& back) { return loop(std::move(back)); });
#ifdef VEXU_FIBER_TSAN
        tsan_fiber_ = __tsan_create_fiber(0);
#endif
    }
    carrier(const carrier&) = delete;
    carrier& operator=(const carrier&) = delete;

    // A parked carrier leaves its loop and its stack is unmapped; one left in
    // the middle of a call stays as it is (see ~call_fiber).
    ~carrier() {
        if (fiber_ && job_ == nullptr) {
            ending_ = true;
            switch_in();
        } else if (fiber_) {
            // Reachable, and so is what the stack refers to: no leak to report.
            static std::mutex abandoned_mutex;
            static auto* abandoned = std::make_unique<std::vector<ctx::fiber>>().release();
            std::lock_guard lock(abandoned_mutex);
            abandoned->push_back(std::move(fiber_));
#ifdef VEXU_FIBER_ASAN
            __lsan_register_root_region(stack_bottom_, stack_size_);
#endif
        }
#ifdef VEXU_FIBER_TSAN
        __tsan_destroy_fiber(tsan_fiber_);
#endif
    }

    static std::unique_ptr<carrier> take() {
        auto& idle = pool().idle;
        if (idle.empty()) {
            return std::make_unique<carrier>();
        }
        std::unique_ptr<carrier> taken = std::move(idle.back());
        idle.pop_back();
        return taken;
    }
    // Parked again, or ended when the pool is full.
    static void give_back(std::unique_ptr<carrier> done) {
        auto& idle = pool().idle;
        if (idle.size() < kept_fibers) {
            idle.push_back(std::move(done));
        }
    }

    void run(call_fiber& job) {
        job_ = &job;
        switch_in();
    }
    void suspend() {
        switch_out();
    }

  private:
    struct thread_pool {
        std::vector<std::unique_ptr<carrier>> idle;
    };
    static thread_pool& pool() {
        thread_local thread_pool carriers;
        return carriers;
    }

    ctx::fiber loop(ctx::fiber&& back) {
#ifdef VEXU_FIBER_ASAN
        __sanitizer_finish_switch_fiber(nullptr, &thread_bottom_, &thread_size_);
#endif
        back_ = std::move(back);
        while (!ending_) {
            job_->body_();
            job_->done_ = true;
            job_ = nullptr;
            switch_out();  // parked until the next call, or the end
        }
#ifdef VEXU_FIBER_ASAN
        // Null: this fiber's stack is done with.
        __sanitizer_start_switch_fiber(nullptr, thread_bottom_, thread_size_);
#endif
#ifdef VEXU_FIBER_TSAN
        __tsan_switch_to_fiber(tsan_thread_, 0);
#endif
        return std::move(back_);
    }

    // From the thread's stack into the fiber, until it switches out.
    void switch_in() {
#ifdef VEXU_FIBER_ASAN
        __sanitizer_start_switch_fiber(&thread_fake_, stack_bottom_, stack_size_);
#endif
#ifdef VEXU_FIBER_TSAN
        tsan_thread_ = __tsan_get_current_fiber();
        __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
        fiber_ = std::move(fiber_).resume();
#ifdef VEXU_FIBER_ASAN
        __sanitizer_finish_switch_fiber(thread_fake_, nullptr, nullptr);
#endif
    }

    // From within the fiber back to the switch_in() that ran it.
    void switch_out() {
#ifdef VEXU_FIBER_ASAN
        __sanitizer_start_switch_fiber(&fiber_fake_, thread_bottom_, thread_size_);
#endif
#ifdef VEXU_FIBER_TSAN
        __tsan_switch_to_fiber(tsan_thread_, 0);
#endif
        back_ = std::move(back_).resume();
#ifdef VEXU_FIBER_ASAN
        __sanitizer_finish_switch_fiber(fiber_fake_, &thread_bottom_, &thread_size_);
#endif
    }

    ctx::fiber fiber_;  // the suspended fiber, while the thread runs
    ctx::fiber back_;   // the thread's side, while the fiber runs
    call_fiber* job_ = nullptr;
    bool ending_ = false;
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

call_fiber::call_fiber(std::function<void()> body) : body_(std::move(body)) {}

// A call whose fiber is left suspended would be unwound through the module,
// whose catch-alls would swallow the unwinding; it only happens when the io
// threads are stopped at the end of the grace period, as the process ends, and
// then its fiber is left as it is.
call_fiber::~call_fiber() {
    if (carrier_ && done_) {
        carrier::give_back(std::move(carrier_));
    }
}

call_fiber* call_fiber::current() {
    return running;
}

void call_fiber::resume() {
    outer_ = running;
    running = this;
    if (!carrier_) {
        carrier_ = carrier::take();
    }
    carrier_->run(*this);
    running = outer_;
}

void call_fiber::suspend() {
    carrier_->suspend();
}

}  // namespace vexu::host
