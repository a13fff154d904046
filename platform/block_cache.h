// Freed heap blocks of one size, kept for the next request's use: a request
// makes a few blocks of several KiB (a socket's read-ahead, a response's first
// buffer), and blocks that large take the heap's slow path both ways. A few are
// kept in atomic places; a block finds a free place or goes back to the heap.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>

class CBlockCache {
  public:
    explicit constexpr CBlockCache(std::size_t nSize) : m_nSize(nSize) {}
    CBlockCache(const CBlockCache&) = delete;
    CBlockCache& operator=(const CBlockCache&) = delete;
    ~CBlockCache() {
        for (auto& place : m_places) {
            std::free(place.load(std::memory_order_acquire));
        }
    }

    std::size_t Size() const { return m_nSize; }

    // A block of Size() bytes, kept or new (as malloc gives it: null when the
    // heap has none); std::free or Give releases it.
    void* Take() {
        for (auto& place : m_places) {
            if (place.load(std::memory_order_relaxed) != nullptr) {
                if (void* pKept = place.exchange(nullptr, std::memory_order_acquire)) {
                    return pKept;
                }
            }
        }
        return std::malloc(m_nSize);
    }

    // Takes back a block of Size() bytes from Take or malloc.
    void Give(void* pBlock) {
        for (auto& place : m_places) {
            void* pFree = nullptr;
            if (place.compare_exchange_strong(pFree, pBlock, std::memory_order_release,
                                              std::memory_order_relaxed)) {
                return;
            }
        }
        std::free(pBlock);
    }

  private:
    const std::size_t m_nSize;
    std::array<std::atomic<void*>, 16> m_places{};
};
