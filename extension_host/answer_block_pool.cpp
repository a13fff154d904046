#include "extension_host/answer_block_pool.h"

#include <sys/mman.h>

#include <algorithm>

namespace vexu::extension_host {

answer_block_pool& answer_block_pool::shared() {
    static answer_block_pool pool;
    return pool;
}

void* answer_block_pool::take() {
    {
        const std::lock_guard lock(mutex_);
        if (!kept_.empty()) {
            void* block = kept_.back();
            kept_.pop_back();
            return block;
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
    used = std::min(used, block_size);
    if (used > kept_resident) {
        madvise(static_cast<char*>(block) + kept_resident, used - kept_resident, MADV_DONTNEED);
    }
    {
        const std::lock_guard lock(mutex_);
        if (kept_.size() < most_kept) {
            kept_.push_back(block);
            return;
        }
    }
    munmap(block, block_size);
}

std::size_t answer_block_pool::kept() const {
    const std::lock_guard lock(mutex_);
    return kept_.size();
}

}  // namespace vexu::extension_host
