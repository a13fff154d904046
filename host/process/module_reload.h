// The module the host serves, and its replacement by a fresh copy on SIGHUP.
//
// A module keeps its state in globals made when it is loaded (vexu reads its
// configuration then), and dlopen() of a path that is already loaded returns the
// loaded copy. Each load, the first one too, therefore loads a private in-memory
// copy of the module file (module_copy), which the loader treats as a new library
// with globals of its own, and which a rewrite of the file cannot change. Each
// call takes the copy that is current when it starts and holds it until it
// returns; the copy that is replaced gets TerminateExtension and is unloaded when
// its last call has returned. A copy that fails to load changes nothing.
//
// The check before a reload may wait (for a file that another process holds),
// on the reloading thread and before anything is loaded, so that requests go on
// to the current copy meanwhile; a stop cuts the wait short and abandons the
// reload.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "extension_host/module_loader.h"

namespace vexu::host {

class reloadable_module {
  public:
    // Where the outcome of each reload is reported, one line each.
    using report = std::function<void(const std::string& line)>;
    // Waits up to the given time, or less when the host stops; false once it stops.
    using pause = std::function<bool(std::chrono::milliseconds)>;
    // Run before a fresh copy is loaded, and may wait through pause; a non-empty
    // text refuses the reload.
    using check = std::function<std::string(const pause&)>;
    // Told when a fresh copy has taken over.
    using took_over = std::function<void()>;
    // Told of each reload's end but an abandoned one: whether the fresh copy took
    // over, and the generation then serving.
    using outcome = std::function<void(bool took_over, unsigned generation)>;

    // Loads the module from path; throws module_error as extension_module does.
    reloadable_module(const std::string& path, report on_report, check before_reload = {},
                      took_over after_reload = {}, outcome on_outcome = {});
    reloadable_module(const reloadable_module&) = delete;
    reloadable_module& operator=(const reloadable_module&) = delete;
    // Waits for a reload in progress, then lets go of the current copy.
    ~reloadable_module();

    // The copy new calls go to; hold it for the length of the call.
    std::shared_ptr<extension_host::extension_module> current() const;

    // Asks for a reload and returns at once; requests made while one is loading
    // are served by one more load after it.
    void request_reload();

    // Reloads now, on the calling thread; true when the fresh copy took over.
    bool reload();

    // Reloads that took over so far.
    unsigned generation() const;

  private:
    void run_reloads();
    bool pause_unless_stopping(std::chrono::milliseconds time);
    bool stopping();
    // The reload itself: whether the fresh copy took over, nothing when the reload
    // was abandoned; line: what to report of it.
    std::optional<bool> try_reload(std::string& line);

    const std::string path_;
    const report report_;
    const check check_;
    const took_over took_over_;
    const outcome outcome_;

    mutable std::mutex mutex_;
    std::shared_ptr<extension_host::extension_module> current_;
    unsigned generation_ = 0;

    std::mutex reload_mutex_;  // one load at a time
    std::condition_variable reload_wanted_;
    bool reload_pending_ = false;
    bool stopping_ = false;
    std::thread reloader_;
};

}  // namespace vexu::host
