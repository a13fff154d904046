#include "extension_host/metrics_block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace vexu::extension_host {

namespace {

constexpr std::uint32_t slot_free = 0;
constexpr std::uint32_t slot_claiming = 1;
constexpr std::uint32_t slot_named = 2;
// A slot whose claimer never finishes (a process that died in the middle) is
// passed over after this many looks.
constexpr int claim_patience = 1000;

// The length of the valid UTF-8 character at the start of text; 0 when its bytes
// are none (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                         : lead >= 0xe0 && lead <= 0xef ? 3
                         : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                        : 0;
    if (length == 0 || text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
    }
    const unsigned char second = byte(1);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) ||
        (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f)) {
        return 0;
    }
    return length;
}

bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_length(text.substr(at));
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

// 32-bit FNV-1a.
std::uint32_t name_hash(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char ch : text) {
        hash = (hash ^ static_cast<unsigned char>(ch)) * 16777619u;
    }
    return hash;
}

}  // namespace

slot_name::slot_name(std::string_view name) {
    // A name ends at a NUL byte, as a C string does.
    name = name.substr(0, name.find('\0'));
    if (name.size() < backend_name_room && is_utf8(name)) {
        text_.assign(name);
        return;
    }
    // The room's last bytes hold "~" and the hash of the whole name, so that names
    // alike in their first bytes stay apart; the characters before it are whole.
    constexpr std::size_t tag_length = 9;
    const std::size_t room = backend_name_room - 1 - tag_length;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = utf8_length(name.substr(at));
        const std::size_t taken = length == 0 ? 1 : length;
        if (text_.size() + taken > room) {
            break;
        }
        text_.append(length == 0 ? std::string_view("?") : name.substr(at, length));
        at += taken;
    }
    char tag[tag_length + 1];
    std::snprintf(tag, sizeof tag, "~%08x", static_cast<unsigned>(name_hash(name)));
    text_.append(tag);
}

namespace {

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

backend_counters* metrics_block::backend(std::string_view name) {
    backend_counters* slot = find_or_claim(name);
    if (slot == nullptr) {
        backends_untracked.fetch_add(1, std::memory_order_relaxed);
    }
    return slot;
}

backend_counters* metrics_block::find_or_claim(std::string_view full_name) {
    // A short ASCII name, the usual one, is its own slot name: looked up for every
    // request, it is taken as it is.
    const bool plain = full_name.size() < backend_name_room &&
                       std::all_of(full_name.begin(), full_name.end(), [](char c) {
                           return c != '\0' && static_cast<unsigned char>(c) < 0x80;
                       });
    std::optional<slot_name> kept;
    if (!plain) {
        kept.emplace(full_name);
    }
    const std::string_view name = plain ? full_name : kept->text();
    for (auto& slot : backends) {
        std::uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == slot_free) {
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
    return nullptr;
}

void metrics_block::name_servers(
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>>& servers) {
    for (const auto& [name, limit] : servers) {
        if (backend_counters* slot = find_or_claim(name)) {
            slot->max_exchanges.store(limit ? *limit : no_exchange_limit,
                                      std::memory_order_relaxed);
        }
    }
}

void metrics_block::count_reload(bool took_over, std::uint64_t generation,
                                 std::int64_t unix_seconds) {
    reloads.fetch_add(1, std::memory_order_relaxed);
    if (!took_over) {
        reload_failures.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    config_generation.store(generation, std::memory_order_relaxed);
    last_reload_success.store(unix_seconds, std::memory_order_relaxed);
}

}  // namespace vexu::extension_host
