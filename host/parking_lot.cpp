/*
 * Keeps parked connections in shards, each with a map from number to connection and a queue of
 * deadlines, both under the shard's lock. The map decides who is parked: take() erases only there,
 * and first() later drops queue entries whose number is gone. The atomic count lets the polling
 * calls return without a lock when nothing is parked.
 */
#include "host/parking_lot.h"

#include <optional>

namespace vexu::host {

std::uint64_t parking_lot::add(int fd, clock::time_point until, resume_function& resume) {
    // Incremented before use, so numbering starts at 1 and 0 stays free to mean "closed".
    // Consecutive numbers land in different shards: 16 goes to shard 0, 17 to shard 1.
    std::uint64_t id = ++next_id_;
    shard& home = shard_of(id);
    std::lock_guard lock(home.mutex);
    // Checked under the shard's lock: close() takes every one after it sets the
    // flag, so that nothing parks in a lot that drop() has emptied.
    if (closed_) {
        return 0;
    }
    home.parked.emplace(id, entry{fd, std::move(resume)});
    home.order.emplace_back(until, id);
    ++count_;
    return id;
}

bool parking_lot::take(std::uint64_t id, resume_function& resume) {
    shard& home = shard_of(id);
    std::lock_guard lock(home.mutex);
    auto found = home.parked.find(id);
    if (found == home.parked.end()) {
        return false;
    }
    resume = std::move(found->second.resume);
    home.parked.erase(found);
    --count_;
    home.first();  // the taken ones at the front of the order go with it
    return true;
}

// Needs the shard's lock, and the pointer is good only until the queue changes. Stale entries
// behind a live one stay until they reach the front.
const std::pair<parking_lot::clock::time_point, std::uint64_t>* parking_lot::shard::first() {
    while (!order.empty() && !parked.contains(order.front().second)) {
        order.pop_front();
    }
    return order.empty() ? nullptr : &order.front();
}

bool parking_lot::time_to_look() {
    if (count_ == 0) {
        return false;
    }
    auto now = clock::now().time_since_epoch().count();
    auto next = next_look_.load(std::memory_order_relaxed);
    // Of several workers that see the time reached, one wins the exchange and moves it a
    // millisecond on; the others get false.
    return now >= next &&
           next_look_.compare_exchange_strong(
               next,
               now + std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(1))
                         .count(),
               std::memory_order_relaxed);
}

bool parking_lot::take_due(resume_function& resume, int& fd) {
    if (count_ == 0) {
        return false;
    }
    auto now = clock::now();
    for (shard& each : shards_) {
        std::lock_guard lock(each.mutex);
        auto* first = each.first();
        // Takes from the first shard with a due connection, not the one due longest, and only one
        // per call.
        if (first == nullptr || (!closed_ && now < first->first)) {
            continue;
        }
        // Looked up before pop_front(), which invalidates `first`. The lookup cannot miss, as
        // first() returns only numbers still in the map.
        auto found = each.parked.find(first->second);
        each.order.pop_front();
        resume = std::move(found->second.resume);
        fd = found->second.fd;
        each.parked.erase(found);
        --count_;
        return true;
    }
    return false;
}

int parking_lot::timeout_ms() {
    if (count_ == 0) {
        return -1;
    }
    std::optional<clock::time_point> soonest;
    for (shard& each : shards_) {
        std::lock_guard lock(each.mutex);
        if (auto* first = each.first(); first != nullptr && (!soonest || first->first < *soonest)) {
            soonest = first->first;
        }
    }
    // The count was read without a lock, so the last connection may have been taken since.
    if (!soonest) {
        return -1;
    }
    auto left = *soonest - clock::now();
    if (closed_ || left <= clock::duration::zero()) {
        return 0;
    }
    // Rounded up: 0.3 ms left gives 1, where 0 would make the caller wake early and spin.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// With the shard's lock held.
void parking_lot::empty_into(shard& each, std::vector<entry>& taken) {
    for (auto& [id, parked] : each.parked) {
        taken.push_back(std::move(parked));
    }
    count_ -= each.parked.size();
    each.parked.clear();
    each.order.clear();
}

std::vector<parking_lot::entry> parking_lot::take_all() {
    std::vector<entry> taken;
    if (count_ == 0) {
        return taken;
    }
    for (shard& each : shards_) {
        std::lock_guard lock(each.mutex);
        empty_into(each, taken);
    }
    return taken;
}

void parking_lot::close() {
    closed_ = true;
    // Locking and releasing each shard waits out any add() that read the flag before it was set.
    for (shard& each : shards_) {
        std::lock_guard lock(each.mutex);
    }
}

// Every shard is held at once: closed first and emptied after, a parked
// connection could be taken as due in between.
std::vector<parking_lot::entry> parking_lot::drop() {
    // Locks are taken in index order, and other methods hold one shard at a time, so this cannot
    // deadlock with them.
    std::vector<std::unique_lock<std::mutex>> held;
    for (shard& each : shards_) {
        held.emplace_back(each.mutex);
    }
    closed_ = true;
    std::vector<entry> dropped;
    for (shard& each : shards_) {
        empty_into(each, dropped);
    }
    return dropped;
}

}  // namespace vexu::host
