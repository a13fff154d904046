// The block a module handed over with its answer's body (HSE_REQ_HAND_OVER_ANSWER):
// the host sends the body from it as it is and lets it go when the last owner
// does, back to the pool that lent it or, for a module's own block, to the system.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extension_host/answer_block_pool.h"

namespace vexu::extension_host {

class answer_block {
  public:
    // lent: the block came from the shared pool; used: how far it may have been
    // written.
    answer_block(void* block, std::uint64_t block_size, std::uint64_t used, std::size_t offset,
                 std::size_t length, bool lent)
        : block_(block),
          block_size_(block_size),
          used_(used),
          offset_(offset),
          length_(length),
          lent_(lent) {}
    answer_block(const answer_block&) = delete;
    answer_block& operator=(const answer_block&) = delete;
    ~answer_block() {
        if (lent_) {
            answer_block_pool::shared().give_back(block_, used_);
        } else {
            munmap(block_, block_size_);
        }
    }

    std::string_view bytes() const { return {static_cast<const char*>(block_) + offset_, length_}; }

  private:
    void* block_;
    std::uint64_t block_size_;
    std::uint64_t used_;
    std::size_t offset_;
    std::size_t length_;
    bool lent_;
};

}  // namespace vexu::extension_host
