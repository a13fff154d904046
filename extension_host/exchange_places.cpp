/*
 * Keeps a count per server name in one map behind a mutex, where take and give_back each look up
 * and change the count under a single lock, so that two threads cannot both get the last place.
 */
#include "extension_host/exchange_places.h"

namespace vexu::extension_host {

bool exchange_places::take(std::string_view server, std::uint32_t limit) {
    std::lock_guard lock(mutex_);
    auto found = taken_.find(server);
    std::uint32_t now = found == taken_.end() ? 0 : found->second;
    // A limit of 0 refuses every take.
    if (now >= limit) {
        return false;
    }
    if (found == taken_.end()) {
        taken_.emplace(std::string(server), 1);
    } else {
        ++found->second;
    }
    return true;
}

bool exchange_places::give_back(std::string_view server) {
    std::lock_guard lock(mutex_);
    auto found = taken_.find(server);
    if (found == taken_.end()) {
        return false;
    }
    // Entries are created with 1 and erased at 0, so a stored count never goes below zero here.
    if (--found->second == 0) {
        taken_.erase(found);  // the names of servers long gone do not pile up
    }
    return true;
}

std::uint32_t exchange_places::taken(std::string_view server) const {
    std::lock_guard lock(mutex_);
    auto found = taken_.find(server);
    return found == taken_.end() ? 0 : found->second;
}

exchange_places& exchange_places::process() {
    static exchange_places places;
    return places;
}

}  // namespace vexu::extension_host
