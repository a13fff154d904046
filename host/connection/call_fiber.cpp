#include "host/connection/call_fiber.h"

#include <sys/mman.h>
#include <unistd.h>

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
// Stacks kept per io thread for the next calls: mapped once, and their pages
// stay touched.
constexpr std::size_t kept_stacks = 64;

struct stack_cache {
    std::vector<void*> free;  // the mappings' starts, guard page included
    ~stack_cache() {
        for (void* base : free) {
            ::munmap(base, stack_size + guard_size);
        }
    }
};

thread_local stack_cache stacks;
thread_local call_fiber* running = nullptr;

struct cached_stack_allocator {
    ctx::stack_context allocate() {
        void* base = nullptr;
        if (!stacks.free.empty()) {
            base = stacks.free.back();
            stacks.free.pop_back();
        } else {
            base = ::mmap(nullptr, stack_size + guard_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
            if (base == MAP_FAILED) {
                throw std::bad_alloc();
            }
            ::mprotect(base, guard_size, PROT_NONE);
        }
        ctx::stack_context stack;
        stack.size = stack_size;
        stack.sp = static_cast<char*>(base) + guard_size + stack_size;
        return stack;
    }
    void deallocate(ctx::stack_context& stack) noexcept {
        void* base = static_cast<char*>(stack.sp) - stack_size - guard_size;
        if (stacks.free.size() < kept_stacks) {
            stacks.free.push_back(base);
        } else {
            ::munmap(base, stack_size + guard_size);
        }
    }
};

}  // namespace

call_fiber::call_fiber(std::function<void()> body) : body_(std::move(body)) {
    ctx::stack_context probe = cached_stack_allocator{}.allocate();
    stack_bottom_ = static_cast<char*>(probe.sp) - probe.size;
    stack_size_ = probe.size;
    fiber_ =
        ctx::fiber(std::allocator_arg, ctx::preallocated(probe.sp, probe.size, probe),
                   cached_stack_allocator{}, [this](ctx::fiber&& back) {
#ifdef VEXU_FIBER_ASAN
                       __sanitizer_finish_switch_fiber(nullptr, &thread_bottom_, &thread_size_);
#endif
                       back_ = std::move(back);
                       body_();
                       done_ = true;
#ifdef VEXU_FIBER_ASAN
                       // Null: this fiber's stack is done with.
                       __sanitizer_start_switch_fiber(nullptr, thread_bottom_, thread_size_);
#endif
#ifdef VEXU_FIBER_TSAN
                       __tsan_switch_to_fiber(tsan_thread_, 0);
#endif
                       return std::move(back_);
                   });
#ifdef VEXU_FIBER_TSAN
    tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

// A fiber destroyed while suspended would be unwound through the module, whose
// catch-alls would swallow the unwinding; it only happens when the io threads
// are stopped at the end of the grace period, as the process ends, and then the
// fiber's stack is left as it is.
call_fiber::~call_fiber() {
    if (fiber_) {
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

call_fiber* call_fiber::current() {
    return running;
}

void call_fiber::resume() {
    outer_ = running;
    running = this;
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
    running = outer_;
}

void call_fiber::suspend() {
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

}  // namespace vexu::host
