// Blocks of address space the host lends to a module for its answers
// (HSE_REQ_LEND_ANSWER_BLOCK), reserved once and used again: the module's buffer
// grows in one without moving, the host sends the answer from it as it is, and it
// then comes back here. Mapping and unmapping a block for each answer would change
// the process's memory map, and stop every thread, twice per answer. A block comes
// back with the pages its answers wrote still in memory, as far as the pool's
// kept_resident bytes in all allow: the next answer writes into them without a
// page fault, and without the system clearing them first; the rest goes back to
// the system. At most most_kept blocks wait here, and the pages kept, in blocks
// waiting here or lent again, are at most kept_resident in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vexu::extension_host {

class answer_block_pool {
  public:
    // Room for any answer a 32-bit count can describe.
    static constexpr std::uint64_t block_size = std::uint64_t{1} << 32;
    // Blocks start on a large page and use large pages where the system offers
    // them: the memory a block takes is its use rounded up to whole large pages.
    static constexpr std::uint64_t large_page = 2 * 1024 * 1024;
    static constexpr std::uint64_t kept_resident = 16 * large_page;
    static constexpr std::size_t most_kept = 16;

    // The one pool of the process.
    static answer_block_pool& shared();

    answer_block_pool() = default;
    answer_block_pool(const answer_block_pool&) = delete;
    answer_block_pool& operator=(const answer_block_pool&) = delete;
    // The blocks kept stay mapped until the process ends: an answer may still be
    // going out from one while the process stops.
    ~answer_block_pool() = default;

    // A block of block_size bytes: of those kept, the one with the most pages in
    // memory (of equals, the one given back last); null when the system gives none.
    void* take();
    // A block take() gave; used: how far from its start it may have been written.
    void give_back(void* block, std::uint64_t used);

    std::size_t kept() const;
    // The bytes kept in memory for the next answers, in blocks here or lent.
    std::uint64_t kept_in_memory() const;

  private:
    struct kept_block {
        void* block;
        std::uint64_t in_memory;
    };
    mutable std::mutex mutex_;
    std::vector<kept_block> kept_;
    // Lent blocks that came with pages in memory, and how many.
    std::unordered_map<void*, std::uint64_t> lent_in_memory_;
    std::uint64_t in_memory_ = 0;
    std::size_t arriving_ = 0;  // given back, not yet among kept_
};

}  // namespace vexu::extension_host
