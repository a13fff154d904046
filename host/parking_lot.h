// The connections parked between requests, by number: who takes one (the worker
// its readiness reached, or the one that found it due) takes it alone. Split in
// shards, each with its own lock, since every request on a parked connection
// passes here twice, from any of the workers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexu::host {

class parking_lot {
  public:
    using clock = std::chrono::steady_clock;
    using resume_function = std::function<void(bool readable)>;

    struct entry {
        int fd = -1;
        resume_function resume;
    };

    // The parked connection's number (never 0), or 0 once the lot is closed and
    // `resume` is left as it was. `until` must not come before that of the
    // connections parked earlier.
    std::uint64_t add(int fd, clock::time_point until, resume_function& resume);
    // The connection numbered `id`, unless it was taken already.
    bool take(std::uint64_t id, resume_function& resume);
    // A connection whose time has come (any, once the lot is closed), and its
    // descriptor.
    bool take_due(resume_function& resume, int& fd);
    // True at most once a millisecond: whether a busy worker, which finds
    // readable connections without ever running out, should look for due ones.
    bool time_to_look();
    // Milliseconds until the first connection is due; -1 with none parked.
    int timeout_ms();
    std::size_t size() const { return count_; }
    bool closed() const { return closed_; }

    // Every connection parked now, taken.
    std::vector<entry> take_all();

    // No more connections park; those parked are due at once.
    void close();
    // Closes the lot and hands over what is parked, untaken.
    std::vector<entry> drop();

  private:
    struct alignas(64) shard {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, entry> parked;
        std::deque<std::pair<clock::time_point, std::uint64_t>> order;  // by `until`
        // The first live entry of `order`, stale ones dropped; null with none.
        const std::pair<clock::time_point, std::uint64_t>* first();
    };
    void empty_into(shard& each, std::vector<entry>& taken);
    static constexpr std::size_t shard_count = 16;
    shard& shard_of(std::uint64_t id) { return shards_[id % shard_count]; }

    std::array<shard, shard_count> shards_;
    std::atomic<std::uint64_t> next_id_{0};
    std::atomic<std::size_t> count_{0};
    std::atomic<bool> closed_{false};
    std::atomic<clock::rep> next_look_{0};
};

}  // namespace vexu::host
