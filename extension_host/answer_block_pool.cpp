#include "extension_host/answer_block_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>

namespace vexu::extension_host {

namespace {

std::uint64_t whole_pages(std::uint64_t bytes) {
    const std::uint64_t page = answer_block_pool::large_page;
    return (bytes + page - 1) / page * page;
}

}  // namespace

answer_block_pool& answer_block_pool::shared() {
    static answer_block_pool pool;
    return pool;
}

void* answer_block_pool::take() {
    {
        const std::lock_guard lock(mutex_);
        if (!kept_.empty()) {
            // Kept pages save faults only in a block lent again: after a burst of
            // answers they may sit in blocks that came back early, below others.
            const auto most = std::max_element(
                kept_.rbegin(), kept_.rend(),
                [](const kept_block& a, const kept_block& b) { return a.in_memory < b.in_memory; });
            const auto at = std::prev(most.base());
            const kept_block taken = *at;
            kept_.erase(at);
            if (taken.in_memory > 0) {
                lent_in_memory_[taken.block] = taken.in_memory;
            }
            return taken.block;
        }
    }
    // Only the pages written become memory; no swap is set aside for the rest.
    // Aligned to large pages, so that what a block takes is its use rounded up to
    // whole large pages.
    const std::uint64_t room = block_size + large_page;
    void* mapped = mmap(nullptr, room, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + large_page - 1) & ~std::uintptr_t{large_page - 1};
    if (aligned > start) {
        munmap(mapped, aligned - start);
    }
    if (const std::uint64_t tail = large_page - (aligned - start); tail > 0) {
        munmap(reinterpret_cast<void*>(aligned + block_size), tail);
    }
    void* block = reinterpret_cast<void*>(aligned);
    // Large pages where the system offers them: a fault per 2 MiB, not per 4 KiB.
    madvise(block, block_size, MADV_HUGEPAGE);
    return block;
}

void answer_block_pool::give_back(void* block, std::uint64_t used) {
    // What may be in memory now: what this answer wrote, and what earlier ones left.
    std::uint64_t written = whole_pages(std::min(used, block_size));
    std::uint64_t keep = 0;
    bool stays = false;
    {
        const std::lock_guard lock(mutex_);
        if (auto lent = lent_in_memory_.find(block); lent != lent_in_memory_.end()) {
            written = std::max(written, lent->second);
            in_memory_ -= lent->second;
            lent_in_memory_.erase(lent);
        }
        stays = kept_.size() + arriving_ < most_kept;
        if (stays) {
            ++arriving_;
            keep = std::min(written, kept_resident - in_memory_);
            in_memory_ += keep;
        }
    }
    if (!stays) {
        munmap(block, block_size);
        return;
    }
    if (written > keep) {
        madvise(static_cast<char*>(block) + keep, written - keep, MADV_DONTNEED);
    }
    // Only now may it be lent again: its pages are as they will stay.
    const std::lock_guard lock(mutex_);
    --arriving_;
    kept_.push_back({block, keep});
}

std::size_t answer_block_pool::kept() const {
    const std::lock_guard lock(mutex_);
    return kept_.size();
}

std::uint64_t answer_block_pool::kept_in_memory() const {
    const std::lock_guard lock(mutex_);
    return in_memory_;
}

}  // namespace vexu::extension_host
