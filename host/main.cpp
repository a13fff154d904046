// vexu-httpd: loads an extension module and serves it over HTTP/1.1.
#include <malloc.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "extension_host/metrics_block.h"
#include "host/connection/http_server.h"
#include "host/connection/static_files.h"
#include "host/connection/worker_pool.h"
#include "host/logs/access_log.h"
#include "host/logs/error_log.h"
#include "host/logs/request_journal.h"
#include "host/process/config_report.h"
#include "host/process/module_reload.h"
#include "host/process/options.h"
#include "host/process/pid_file.h"
#include "host/process/reload_check.h"
#include "host/process/service_notify.h"
#include "host/process/signals.h"
#include "host/status/status_listener.h"
#include "program/build_details.h"

namespace {

using namespace vexu::host;

int fail(const std::string& message) {
    std::fprintf(stderr, "vexu-httpd: %s\n", message.c_str());
    return 1;
}

void report(const std::string& line) {
    std::fprintf(stderr, "vexu-httpd: %s\n", line.c_str());
    std::fflush(stderr);
}

// vexu.so beside the program, as in the build tree; where that is missing, the
// installed module (../lib/vexu/vexu.so from the program).
std::string default_module_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "vexu.so";
    }
    auto beside = exe.parent_path() / "vexu.so";
    auto installed = (exe.parent_path() / installed_module_path()).lexically_normal();
    bool use_installed =
        !std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec);
    return (use_installed ? installed : beside).string();
}

int serve(const host_options& options) {
    std::error_code ec;
    auto drive = std::filesystem::canonical(options.drive_c.empty() ? "." : options.drive_c, ec);
    if (ec || !std::filesystem::is_directory(drive)) {
        return fail("drive directory " + options.drive_c + ": not a directory");
    }
    // Before the module creates a missing vexu.ini, so that the account says so;
    // and, like every check, once an editor holding vexu.ini's lock is done.
    CConfigReport config_at_start =
        CheckServerConfig(drive.string(), std::nullopt, config_lock_wait(sleeping_pause, [&drive] {
                              report("start waits for " + drive.string() +
                                     "/vexu.ini, which another process holds locked");
                          }));
    std::string start_account = config_account(config_at_start, drive.string());
    // The module reads its fixed paths through this, from its first constructor on.
    ::setenv("VEXU_DRIVE_C", drive.c_str(), 1);

    std::optional<static_files> files;
    std::optional<access_log> log;
    std::optional<error_log> errors;
    try {
        if (!options.docroot.empty()) {
            files.emplace(options.docroot);
        }
        log.emplace(options.access_log, options.access_log_format);
        errors.emplace(options.error_log, options.error_log_format);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    auto metrics = std::make_unique<vexu::extension_host::metrics_block>();
    log->count_lost_in(metrics->log_lines_lost[vexu::extension_host::access_log_index]);
    errors->count_lost_in(metrics->log_lines_lost[vexu::extension_host::error_log_index]);
    request_journal journal(*log, *errors, *metrics);

    std::string module_path =
        options.module_path.empty() ? default_module_path() : options.module_path;
    // Each reload reads vexu.ini again: its account comes first, and a file that
    // is refused keeps the copy that serves.
    reload_check check(
        drive.string(), config_at_start.nServers,
        [](const std::string& account) {
            std::fputs(account.c_str(), stderr);
            std::fflush(stderr);
        },
        report);
    std::optional<reloadable_module> module;
    try {
        // A reload's outcome, whichever it is, ends the manager's reloading state.
        auto reloaded = [](const std::string& line) {
            report(line);
            notify_service("READY=1");
        };
        module.emplace(
            module_path, reloaded,
            [&check](const reloadable_module::pause& pause) { return check(pause); },
            [&check, &metrics] {
                check.took_over();
                metrics->name_servers(check.servers_loaded());
            },
            [&metrics](bool took_over, unsigned generation) {
                metrics->count_reload(took_over, generation, std::time(nullptr));
            });
        // Every configured server has its series before its first exchange.
        metrics->name_servers(ServerLimits(config_at_start));
    } catch (const vexu::extension_host::module_error& e) {
        return fail(e.what());
    }

    {
        // A call on an io thread costs no thread while it waits and its answer
        // counts in --max-buffered: every request with a place may run its call
        // at once (at 256 connections 64 turns for 256 calls cost about 15% more
        // CPU per request and a third of the requests per second).
        worker_pool pool(options.threads, options.queue, options.threads + options.queue);
        std::unique_ptr<http_server> server;
        try {
            server = std::make_unique<http_server>(options, *module, pool, journal,
                                                   files ? &*files : nullptr);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        std::optional<pid_file> pid;
        try {
            pid.emplace(options.pid_file);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        std::optional<status_listener> status;
        if (options.status_listen) {
            try {
                status.emplace(
                    *options.status_listen,
                    status_listener::sources{
                        *metrics,
                        [&pool] {
                            vexu::extension_host::host_load load;
                            load.queue_depth = static_cast<std::int64_t>(pool.queued());
                            load.workers_busy = static_cast<std::int64_t>(pool.busy());
                            load.build_labels = {{"boost", vexu::program::boost_version()}};
                            load.process = true;
                            return load;
                        },
                        [&server] { return !server->stopping(); }});
            } catch (const std::exception& e) {
                return fail("cannot listen on " + vexu::program::to_string(*options.status_listen) +
                            " for status: " + e.what());
            }
        }
        std::fputs(start_account.c_str(), stderr);
        for (const std::string& url : server->urls()) {
            std::printf("listening on %s\n", url.c_str());
        }
        if (status) {
            std::printf("status on %s\n", status->url().c_str());
        }
        server->on_signal(SIGHUP, [&module] {
            notify_service("RELOADING=1");
            module->request_reload();
        });
        server->on_signal(SIGUSR1, [&log, &errors] {
            for (const std::string& problem : {log->reopen(), errors->reopen()}) {
                if (!problem.empty()) {
                    report(problem);
                }
            }
        });
        std::fflush(stdout);
        notify_service("READY=1");

        if (!server->run()) {
            // A module call that does not return cannot be waited for, nor can the
            // module be unloaded under it.
            std::fprintf(stderr,
                         "vexu-httpd: requests still running after the grace period; "
                         "exiting without unloading the module\n");
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }
    // The last copy: TerminateExtension and unload, once every call has returned.
    module.reset();
    std::fflush(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Answers are large and short-lived: mapped on their own, their memory goes
    // back to the system when they have been sent, instead of staying in a heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    block_host_signals();
    auto command = parse_command_line(argc, argv);
    if (auto* print = std::get_if<print_and_exit>(&command)) {
        std::fputs(print->text.c_str(), print->status == 0 ? stdout : stderr);
        return print->status;
    }
    const auto& options = std::get<host_options>(command);
    if (options.check_config || options.show_config) {
        return check_config(options.drive_c.empty() ? "." : options.drive_c, stdout,
                            config_lock_wait(sleeping_pause, {}), options.show_config);
    }
    return serve(options);
}
