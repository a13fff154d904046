/*
 * Keeps a loaded module that can be replaced while calls run on it. request_reload only sets a
 * flag; a thread of the object's own wakes, runs the check, loads a fresh copy and swaps it in,
 * and a failure before the swap leaves the old one serving. mutex_ guards the current module and
 * its generation, reload_mutex_ the flags that drive the thread.
 */
#include "host/process/module_reload.h"

#include <utility>

#include "extension_host/module_copy.h"

namespace vexu::host {

namespace {

// The pointer returned aims at the module but shares ownership of the whole copy, so the copy
// lives until the last holder of the module lets go.
std::shared_ptr<extension_host::extension_module> load_copy(const std::string& path) {
    auto copy = std::make_shared<extension_host::module_copy>(path);
    return std::shared_ptr<extension_host::extension_module>(copy, &copy->module());
}

}  // namespace

// The thread starts within the initialiser list and uses the other members, so reloader_ has to be
// initialised after all of them.
reloadable_module::reloadable_module(const std::string& path, report on_report, check before_reload,
                                     took_over after_reload, outcome on_outcome)
    : path_(path),
      report_(std::move(on_report)),
      check_(std::move(before_reload)),
      took_over_(std::move(after_reload)),
      outcome_(std::move(on_outcome)),
      current_(load_copy(path)),
      reloader_([this] { run_reloads(); }) {}

reloadable_module::~reloadable_module() {
    {
        std::lock_guard lock(reload_mutex_);
        stopping_ = true;
    }
    reload_wanted_.notify_all();  // a check that waits wakes up too
    // A reload under way runs to its end or abandons itself before the join returns.
    reloader_.join();
}

std::shared_ptr<extension_host::extension_module> reloadable_module::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

unsigned reloadable_module::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void reloadable_module::request_reload() {
    {
        std::lock_guard lock(reload_mutex_);
        // A flag, not a count: several requests made before the thread wakes lead to one reload.
        reload_pending_ = true;
    }
    reload_wanted_.notify_one();
}

void reloadable_module::run_reloads() {
    std::unique_lock lock(reload_mutex_);
    for (;;) {
        reload_wanted_.wait(lock, [this] { return reload_pending_ || stopping_; });
        if (stopping_) {
            return;
        }
        // Cleared before the reload, so a request that comes during it causes another one.
        reload_pending_ = false;
        // Released because the reload takes this mutex again in stopping and
        // pause_unless_stopping, and would deadlock otherwise.
        lock.unlock();
        reload();
        lock.lock();
    }
}

// True when the whole time has passed, false as soon as the host stops.
bool reloadable_module::pause_unless_stopping(std::chrono::milliseconds time) {
    std::unique_lock lock(reload_mutex_);
    return !reload_wanted_.wait_for(lock, time, [this] { return stopping_; });
}

bool reloadable_module::stopping() {
    std::lock_guard lock(reload_mutex_);
    return stopping_;
}

bool reloadable_module::reload() {
    std::string line;
    const std::optional<bool> took_over = try_reload(line);
    // Counted before the line: whoever reads the line finds the reload counted.
    if (took_over && outcome_) {
        outcome_(*took_over, generation());
    }
    report_(line);
    return took_over.value_or(false);
}

// Empty means abandoned, which reload does not count as an outcome; false means the old module
// stays.
std::optional<bool> reloadable_module::try_reload(std::string& line) {
    if (check_) {
        std::string problem =
            check_([this](std::chrono::milliseconds time) { return pause_unless_stopping(time); });
        // Asked before the problem is looked at, as a check cut short by the stop may return one
        // that means nothing.
        if (stopping()) {
            line = "reload abandoned: the host is stopping";
            return std::nullopt;
        }
        if (!problem.empty()) {
            line = "reload refused, still serving the previous module: " + problem;
            return false;
        }
    }
    std::shared_ptr<extension_host::extension_module> fresh;
    try {
        fresh = load_copy(path_);
    } catch (const extension_host::module_error& e) {
        line = "reload of " + path_ + " failed, still serving the previous module: " + e.what();
        return false;
    }
    std::shared_ptr<extension_host::extension_module> previous;
    unsigned generation = 0;
    {
        // Held for the swap alone; the old copy is let go after it, so its unloading does not hold
        // up current.
        std::lock_guard lock(mutex_);
        previous = std::exchange(current_, std::move(fresh));
        generation = ++generation_;
    }
    // Calls still running on the previous copy hold it; the last one to return
    // terminates and unloads it, or this does when none is running, before the
    // line that says the reload is done.
    previous.reset();
    if (took_over_) {
        took_over_();
    }
    line = "reloaded module " + path_ + " (generation " + std::to_string(generation) + ")";
    return true;
}

}  // namespace vexu::host
