// The check of vexu.ini that comes before each reload of the module. It waits,
// for a while, for a file that another process holds locked (an editor writing
// it), so that the module's own reader, which waits for that lock while the
// module loads, finds it free; then it gives the file's account and refuses a
// file with errors, as well as one that would drop every server loaded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/process/module_reload.h"
#include "registry/server_config_check.h"

namespace vexu::host {

// How long a check waits for vexu.ini's lock, and how often it tries it.
inline constexpr std::chrono::seconds config_lock_bound{60};
inline constexpr std::chrono::milliseconds config_lock_step{100};

// A wait for vexu.ini's lock in steps of config_lock_step through pause, up to
// config_lock_bound, or until pause says the host stops. Before its first step
// it tells note that it waits.
CLockWait config_lock_wait(reloadable_module::pause pause, std::function<void()> note);

// The pause of a start or a check: the thread sleeps.
bool sleeping_pause(std::chrono::milliseconds time);

class reload_check {
  public:
    using report = std::function<void(const std::string& line)>;

    // servers_loaded: the servers of the copy that serves now. The account of each
    // reading goes to account, the notes (such as a wait) to note.
    reload_check(std::string drive_directory, std::size_t servers_loaded, report account,
                 report note);

    // The reloadable_module's check: the reason to refuse, or "" to load.
    std::string operator()(const reloadable_module::pause& pause);
    // The copy checked last took over: its servers are the ones loaded now.
    void took_over() {
        servers_loaded_ = servers_checked_;
        names_loaded_ = names_checked_;
    }
    // The servers of the copy that took over last, with their maxconn; empty
    // before the first reload.
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>>& servers_loaded() const {
        return names_loaded_;
    }

  private:
    std::string drive_;
    std::size_t servers_loaded_;
    std::size_t servers_checked_ = 0;
    std::vector<std::pair<std::string, std::optional<std::int32_t>>> names_checked_;
    std::vector<std::pair<std::string, std::optional<std::int32_t>>> names_loaded_;
    report account_;
    report note_;
};

}  // namespace vexu::host
