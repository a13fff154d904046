/*
 * Sorts what a host observes into fixed arrays of atomic counters: a duration into a bucket, a
 * method or cause into an index, a server name into a slot. A slot goes from free to claiming to
 * named, and no code here frees it again. The release store of the named state publishes the
 * name's bytes to whoever loads that state with acquire. The counts are relaxed, so a reader may
 * see one add of an update before another.
 */
#include "extension_host/metrics_block.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace vexu::host {

namespace {

constexpr std::uint32_t slot_free = 0;
constexpr std::uint32_t slot_claiming = 1;
constexpr std::uint32_t slot_named = 2;
// A slot whose claimer never finishes (a process that died in the middle) is
// passed over after this many looks.
constexpr int claim_patience = 1000;

// A name is kept as a C string: it ends at a NUL byte or at the room.
std::string_view cut_name(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    // A name of 70 bytes keeps its first 63, so names that differ only after that share one slot.
    return name.substr(0, std::min(name.size(), backend_name_room - 1));
}

bool wait_named(const backend_counters& slot) {
    for (int i = 0; i < claim_patience; ++i) {
        if (slot.state.load(std::memory_order_acquire) == slot_named) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

}  // namespace

void duration_histogram::observe(std::chrono::microseconds duration) {
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    // Finds the first bound not below the value, so bounds are inclusive: 1000 us lands in bucket
    // 0, 1001 us in bucket 1, and anything over 30000000 us gives end(), index 14.
    const auto bound = std::lower_bound(duration_bounds_us.begin(), duration_bounds_us.end(), us);
    buckets[static_cast<std::size_t>(bound - duration_bounds_us.begin())].fetch_add(
        1, std::memory_order_relaxed);
    sum_us.fetch_add(us, std::memory_order_relaxed);
}

std::uint64_t duration_histogram::count() const {
    std::uint64_t total = 0;
    for (const auto& bucket : buckets) {
        total += bucket.load(std::memory_order_relaxed);
    }
    return total;
}

std::size_t method_index(std::string_view method) {
    // The search stops before the last entry, so a miss yields that entry's own index: an unlisted
    // method gives 7.
    auto found = std::find(counted_methods.begin(), counted_methods.end() - 1, method);
    return static_cast<std::size_t>(found - counted_methods.begin());
}

std::size_t cause_index(std::string_view cause) {
    auto found = std::find(failure_causes.begin(), failure_causes.end() - 1, cause);
    return static_cast<std::size_t>(found - failure_causes.begin());
}

backend_counters* metrics_block::backend(std::string_view full_name) {
    const std::string_view name = cut_name(full_name);
    for (auto& slot : backends) {
        std::uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == slot_free) {
            // When the exchange fails it writes the state it found into `state`, which the checks
            // below rely on.
            if (slot.state.compare_exchange_strong(state, slot_claiming,
                                                   std::memory_order_acquire)) {
                std::memcpy(slot.name, name.data(), name.size());
                slot.name[name.size()] = '\0';
                slot.state.store(slot_named, std::memory_order_release);
                return &slot;
            }
        }
        // Claimed by someone else meanwhile, or earlier: it may be this name's.
        if (state == slot_claiming && !wait_named(slot)) {
            continue;
        }
        if (std::string_view(slot.name) == name) {
            return &slot;
        }
    }
    backends_untracked.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

}  // namespace vexu::host
