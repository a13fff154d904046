// The exchanges that each backend server has at once, counted by the host for
// the module's maxconn: one count per server name for the whole process, so
// that every copy of the module (a reload loads a new one while the old one's
// exchanges go on) counts against the same limit.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vexu::extension_host {

class exchange_places {
  public:
    // Takes a place with the server when fewer than limit are taken.
    bool take(std::string_view server, std::uint32_t limit);
    // Gives back a place taken; false when the server has none taken.
    bool give_back(std::string_view server);
    std::uint32_t taken(std::string_view server) const;

    // The host's one count.
    static exchange_places& process();

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::uint32_t, std::less<>> taken_;  // no entry: none taken
};

}  // namespace vexu::extension_host
