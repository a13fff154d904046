// Room for one request's header fields, reused request after request: the
// parser's fields take their storage from it without a heap allocation each,
// and it starts over when the next request's parser is made. What does not fit
// comes from the heap.
#pragma once

#include <cstddef>
#include <new>

namespace vexu::host {

class header_arena {
  public:
    // Enough for a browser's header; a longer one spills to the heap.
    static constexpr std::size_t capacity = 2048;

    header_arena() = default;
    header_arena(const header_arena&) = delete;
    header_arena& operator=(const header_arena&) = delete;

    // align: a power of two, at most that of std::max_align_t.
    void* allocate(std::size_t bytes, std::size_t align) {
        std::size_t start = (used_ + align - 1) & ~(align - 1);
        if (start <= capacity && bytes <= capacity - start) {
            used_ = start + bytes;
            return storage_ + start;
        }
        return ::operator new(bytes);
    }

    void deallocate(void* p, std::size_t bytes) {
        auto* byte = static_cast<std::byte*>(p);
        if (byte < storage_ || byte >= storage_ + capacity) {
            ::operator delete(p);
        } else if (byte + bytes == storage_ + used_) {
            used_ -= bytes;  // the last one given out: its room is taken again
        }
    }

    // Only once nothing given out from it is in use.
    void reset() { used_ = 0; }

  private:
    alignas(std::max_align_t) std::byte storage_[capacity];
    std::size_t used_ = 0;
};

// An allocator over a header_arena; without one, over the heap.
template <class T>
class arena_allocator {
  public:
    using value_type = T;

    arena_allocator() = default;
    explicit arena_allocator(header_arena* arena) : arena_(arena) {}
    template <class U>
    arena_allocator(const arena_allocator<U>& other) : arena_(other.arena()) {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        if (arena_ == nullptr) {
            return static_cast<T*>(::operator new(n * sizeof(T)));
        }
        return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
    }

    void deallocate(T* p, std::size_t n) {
        if (arena_ == nullptr) {
            return ::operator delete(p);
        }
        arena_->deallocate(p, n * sizeof(T));
    }

    header_arena* arena() const { return arena_; }

    template <class U>
    bool operator==(const arena_allocator<U>& other) const {
        return arena_ == other.arena();
    }

  private:
    header_arena* arena_ = nullptr;
};

}  // namespace vexu::host
