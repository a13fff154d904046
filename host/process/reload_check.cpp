/*
 * Reads vexu.ini ahead of a reload and decides whether the reload may go on. While the file is
 * locked, the check waits through a function made by config_lock_wait, which gives up after a
 * bound or when the host stops.
 */
#include "host/process/reload_check.h"

#include <thread>
#include <utility>

#include "host/process/config_report.h"

namespace vexu::host {

CLockWait config_lock_wait(reloadable_module::pause pause, std::function<void()> note) {
    return [pause = std::move(pause), note = std::move(note),
            waited = std::chrono::milliseconds(0)]() mutable {
        // Counts steps, not clock time: 60 s in steps of 100 ms allow 600 pauses, and the 601st
        // call returns false.
        if (waited >= config_lock_bound) {
            return false;
        }
        if (waited.count() == 0 && note) {
            note();
        }
        waited += config_lock_step;
        return pause(config_lock_step);
    };
}

bool sleeping_pause(std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
    return true;
}

reload_check::reload_check(std::string drive_directory, std::size_t servers_loaded, report account,
                           report note)
    : drive_(std::move(drive_directory)),
      servers_loaded_(servers_loaded),
      account_(std::move(account)),
      note_(std::move(note)) {}

std::string reload_check::operator()(const reloadable_module::pause& pause) {
    std::string path = drive_ + "/vexu.ini";
    CConfigReport report = CheckServerConfig(
        drive_, std::nullopt, config_lock_wait(pause, [this, &path] {
            note_("reload waits for " + path + ", which another process holds locked");
        }));
    account_(config_account(report, drive_));
    // Kept even when the reload is refused; took_over() makes them the loaded ones only once the
    // copy serves.
    servers_checked_ = report.nServers;
    names_checked_ = ServerLimits(report);
    return reload_refusal(report, servers_loaded_);
}

}  // namespace vexu::host
