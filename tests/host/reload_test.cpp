// SIGHUP, SIGUSR1 and --pid-file: a reload loads the module afresh while calls in
// flight finish on the copy they started on; a failed reload keeps the old copy;
// the access log is reopened by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/httpd_process.h"
#include "test_modules.h"

namespace host_test {
namespace {

// Waits (bounded) until the drive's lifecycle log has count lines.
std::vector<std::string> wait_for_lifecycle(const temp_dir& drive, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    auto lines = drive.lines("lifecycle.log");
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = drive.lines("lifecycle.log");
    }
    return lines;
}

TEST(Reload, NewRequestsGoToAFreshCopyWhileTheCallInFlightFinishesOnTheOld) {
    served_module served(test_module_path("slow"));
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    auto load = "load drive=" + std::filesystem::canonical(served.drive.path()).string();

    connection in_flight(served.port());
    ASSERT_TRUE(in_flight.send(request_text("GET", "/vexu.dll?mark=in&gate=go")));
    ASSERT_TRUE(served.drive.wait_for("in"));

    served.host->signal(SIGHUP);
    served.host->signal(SIGUSR1);  // nothing to reopen here; must not harm either
    ASSERT_TRUE(served.host->wait_for_error_line("reloaded module"));
    // The fresh copy is loaded and serves; the old one is not terminated under
    // its running call.
    EXPECT_EQ(wait_for_lifecycle(served.drive, 4),
              (std::vector<std::string>{load, "version", load, "version"}));
    auto fresh = get(served.port(), "/vexu.dll?ms=1");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200u);
    EXPECT_EQ(served.drive.lines("lifecycle.log").size(), 4u);

    served.drive.write("go", "");
    auto answer = in_flight.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "slept\n");
    EXPECT_TRUE(answer->keep_alive);
    // Its last call done, the old copy gets TerminateExtension and is unloaded.
    EXPECT_EQ(wait_for_lifecycle(served.drive, 6),
              (std::vector<std::string>{load, "version", load, "version", "terminate", "unload"}));

    // The same connection carries on, now on the fresh copy.
    ASSERT_TRUE(in_flight.send(request_text("GET", "/vexu.dll?ms=1")));
    auto next = in_flight.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200u);

    ASSERT_TRUE(served.host->stop());
    EXPECT_EQ(served.drive.lines("lifecycle.log"),
              (std::vector<std::string>{load, "version", load, "version", "terminate", "unload",
                                        "terminate", "unload"}));
}

// Waits (bounded) until the drive's file has at least count lines.
bool wait_for_lines(const temp_dir& drive, const char* name, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (drive.lines(name).size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string list_servers(std::uint16_t port) {
    auto page = get(port, "/vexu.dll?ListServer");
    return page && page->status == 200 ? page->body : "(no answer)";
}

// The real module from a file of the test's own (which a test may replace), with
// vexu.ini in the drive directory.
struct own_module_host {
    explicit own_module_host(const std::string& text) : ini(drive.file("vexu.ini")) {
        drive.write("vexu.ini", text);
        std::filesystem::copy_file(real_module_path(), drive.file("module.so"));
        host.emplace(std::vector<std::string>{"--module", drive.file("module.so"), "--drive-c",
                                              drive.path(), "--access-log", "off"});
    }
    temp_dir drive;
    const std::string ini;  // its path
    std::optional<host_process> host;
};

TEST(Reload, TheRealModuleReadsItsConfigurationAgainAndABrokenFileKeepsIt) {
    own_module_host served("[first]\nserver=127.0.0.1, 9\n");
    temp_dir& drive = served.drive;
    host_process& host = *served.host;
    ASSERT_TRUE(host.started()) << host.error_output();
    EXPECT_NE(list_servers(host.port()).find("[first]"), std::string::npos);

    drive.write("vexu.ini", "[second]\nserver=127.0.0.1, 9\n");
    host.signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_error_line("vexu: 1 server from " + drive.path()));
    ASSERT_TRUE(host.wait_for_error_line("reloaded module"));
    auto listing = list_servers(host.port());
    EXPECT_NE(listing.find("[second]"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("[first]"), std::string::npos) << listing;
    // The first copy is gone from memory, the fresh one is the only one there.
    auto maps = read_file("/proc/" + std::to_string(host.pid()) + "/maps");
    EXPECT_EQ(maps.find(drive.file("module.so")), std::string::npos);
    EXPECT_NE(maps.find("vexu-module"), std::string::npos);

    // A configuration with errors is not loaded; the check says which.
    drive.write("vexu.ini", "timeout=5\n[third]\nserver=127.0.0.1, 9\n");
    host.signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_error_line("reload refused, still serving the previous module: " +
                                         drive.file("vexu.ini") + " has 1 error: vexu.ini:1:"));
    EXPECT_NE(list_servers(host.port()).find("[second]"), std::string::npos);

    // Replaced by rename, as an upgrade does: the loaded copy is not touched.
    drive.write("broken.so", "not a library");
    std::filesystem::rename(drive.file("broken.so"), drive.file("module.so"));
    drive.write("vexu.ini", "[third]\nserver=127.0.0.1, 9\n");
    host.signal(SIGHUP);
    auto why = host.next_error_line();
    while (why && why->rfind("vexu: ", 0) == 0) {  // the account of vexu.ini comes first
        why = host.next_error_line();
    }
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("reload of " + drive.file("module.so") + " failed, still serving"),
              std::string::npos)
        << *why;
    EXPECT_NE(why->find("cannot load"), std::string::npos) << *why;
    EXPECT_NE(list_servers(host.port()).find("[second]"), std::string::npos);

    // A missing file is the same.
    std::filesystem::remove(drive.file("module.so"));
    host.signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_error_line("failed, still serving"));
    EXPECT_NE(list_servers(host.port()).find("[second]"), std::string::npos);
    EXPECT_TRUE(host.stop());
}

// Written over in place, as `cp other.so vexu.so` does: the pages of a module
// mapped from its file would change under the host, which serves a copy instead.
TEST(Reload, TheFirstCopyServesOnWhenItsFileIsRewrittenInPlace) {
    own_module_host served("[first]\nserver=127.0.0.1, 9\n");
    temp_dir& drive = served.drive;
    host_process& host = *served.host;
    ASSERT_TRUE(host.started()) << host.error_output();
    EXPECT_NE(list_servers(host.port()).find("[first]"), std::string::npos);

    struct stat before {};
    ASSERT_EQ(::stat(drive.file("module.so").c_str(), &before), 0);
    std::filesystem::copy_file(test_module_path("echo"), drive.file("module.so"),
                               std::filesystem::copy_options::overwrite_existing);
    struct stat after {};
    ASSERT_EQ(::stat(drive.file("module.so").c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);  // the same file, new bytes
    EXPECT_NE(list_servers(host.port()).find("[first]"), std::string::npos);
    auto maps = read_file("/proc/" + std::to_string(host.pid()) + "/maps");
    EXPECT_EQ(maps.find(drive.file("module.so")), std::string::npos);
    EXPECT_TRUE(host.stop());
}

// Emptied or removed, as by a slip or a file being replaced, vexu.ini would drop
// every server and answer every request as for an unknown one.
TEST(Reload, AFileWithoutServersIsRefusedWhileServersAreLoaded) {
    own_module_host served("[first]\nserver=127.0.0.1, 9\n");
    host_process& host = *served.host;
    ASSERT_TRUE(host.started()) << host.error_output();
    const std::string& ini = served.ini;
    struct change {
        std::string ini;  // the file's new text; empty: removed
        bool removed;
        std::string reason;
    };
    const change cases[] = {
        {"", false, " names no servers, and 1 server is loaded: a reload does not drop every"},
        {"\n\n", false, " names no servers, and 1 server is loaded"},
        {"", true, " does not exist, and 1 server is loaded: a reload does not drop every"},
    };
    for (const change& c : cases) {
        SCOPED_TRACE(c.ini + (c.removed ? "(removed)" : ""));
        if (c.removed) {
            std::filesystem::remove(ini);
        } else {
            served.drive.write("vexu.ini", c.ini);
        }
        host.signal(SIGHUP);
        ASSERT_TRUE(host.wait_for_error_line(
            "reload refused, still serving the previous module: " + ini + c.reason));
        EXPECT_NE(list_servers(host.port()).find("[first]"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(ini));  // nothing loaded, nothing created

    served.drive.write("vexu.ini", "[second]\nserver=127.0.0.1, 9\n");
    host.signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_error_line("reloaded module"));
    EXPECT_NE(list_servers(host.port()).find("[second]"), std::string::npos);
    EXPECT_TRUE(host.stop());
}

// An editor's lock on vexu.ini (flock, as the module's reader takes it).
class held_lock {
  public:
    explicit held_lock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0) << path;
    }
    ~held_lock() { release(); }
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// While an editor holds the lock, the reload waits for it, outside the module's
// load, so that requests go on to the copy that serves; then it checks and loads
// the whole file, not the half that was written when the signal came.
TEST(Reload, AReloadWaitsForTheEditorsLockWhileTheServingCopyAnswers) {
    own_module_host served("[first]\nserver=127.0.0.1, 9\n");
    host_process& host = *served.host;
    ASSERT_TRUE(host.started()) << host.error_output();
    const std::string& ini = served.ini;
    held_lock editor(ini);
    served.drive.write("vexu.ini", "[second]\nserver=127.0.0.1, 9\nmaxpen");  // half written
    host.signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_error_line("reload waits for " + ini +
                                         ", which another process holds locked"));
    EXPECT_NE(list_servers(host.port()).find("[first]"), std::string::npos);
    auto elsewhere = get(host.port(), "/elsewhere");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 404u);

    served.drive.write("vexu.ini", "[second]\nserver=127.0.0.1, 9\nmaxpending=3\n");
    editor.release();
    ASSERT_TRUE(host.wait_for_error_line("vexu: 1 server from " + ini + "; 0 errors, 0 warnings"));
    ASSERT_TRUE(host.wait_for_error_line("reloaded module"));
    auto listing = list_servers(host.port());
    EXPECT_NE(listing.find("[second]"), std::string::npos) << listing;
    EXPECT_NE(listing.find("maxpending=3"), std::string::npos) << listing;
    EXPECT_TRUE(host.stop());
}

// SIGTERM ends the host while a reload waits for the lock; the reload is dropped.
TEST(Reload, AStopAbandonsAReloadThatWaitsForTheLock) {
    own_module_host served("[first]\nserver=127.0.0.1, 9\n");
    host_process& host = *served.host;
    ASSERT_TRUE(host.started()) << host.error_output();
    const std::string& ini = served.ini;
    ASSERT_TRUE(host.wait_for_error_line("vexu: 1 server from"));  // the account at start
    held_lock editor(ini);
    host.signal(SIGHUP);
    // The reload has begun once it says that it waits, or (when it waits inside
    // the load instead) once it gives the file's account.
    std::optional<std::string> line;
    while ((line = host.next_error_line()) &&
           line->find("reload waits for " + ini) == std::string::npos &&
           line->rfind("vexu: ", 0) != 0) {
    }
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("reload waits for " + ini), std::string::npos) << *line;
    EXPECT_NE(list_servers(host.port()).find("[first]"), std::string::npos);
    EXPECT_TRUE(host.stop());
    auto output = host.error_output();
    EXPECT_NE(output.find("reload abandoned: the host is stopping"), std::string::npos) << output;
    EXPECT_EQ(output.find("reloaded module"), std::string::npos) << output;
}

TEST(Reload, Sigusr1ReopensTheAccessLogAndThePidFileLivesAsLongAsTheHost) {
    temp_dir drive;
    host_process host({"--module", test_module_path("echo"), "--drive-c", drive.path(),
                       "--access-log", drive.file("access.log"), "--pid-file", drive.file("pid")});
    ASSERT_TRUE(host.started()) << host.error_output();
    EXPECT_EQ(drive.read("pid"), std::to_string(host.pid()) + "\n");

    EXPECT_EQ(get(host.port(), "/vexu.dll?before")->status, 200u);
    ASSERT_TRUE(wait_for_lines(drive, "access.log", 1));
    std::filesystem::rename(drive.file("access.log"), drive.file("access.log.1"));
    EXPECT_EQ(get(host.port(), "/vexu.dll?moved")->status, 200u);  // still the moved file
    ASSERT_TRUE(wait_for_lines(drive, "access.log.1", 2));
    host.signal(SIGUSR1);
    std::vector<std::string> sent = {"before", "moved"};
    // Requests until one lands in the new file; a line is written after its answer.
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (drive.lines("access.log").empty() && std::chrono::steady_clock::now() < deadline) {
        sent.push_back("after" + std::to_string(sent.size()));
        EXPECT_EQ(get(host.port(), "/vexu.dll?" + sent.back())->status, 200u);
    }
    ASSERT_FALSE(drive.lines("access.log").empty());

    // A log that cannot be opened again keeps the open file, and the host says why.
    std::filesystem::rename(drive.file("access.log"), drive.file("access.log.2"));
    std::filesystem::create_directory(drive.file("access.log"));
    host.signal(SIGUSR1);
    ASSERT_TRUE(host.wait_for_error_line("cannot reopen"));
    sent.push_back("kept");
    EXPECT_EQ(get(host.port(), "/vexu.dll?kept")->status, 200u);
    EXPECT_TRUE(host.stop());
    EXPECT_FALSE(drive.exists("pid"));

    // Every request is in exactly one file.
    auto first = drive.lines("access.log.1");
    auto second = drive.lines("access.log.2");
    ASSERT_GE(first.size(), 2u);
    ASSERT_GE(second.size(), 2u);  // the first request after the reopen, and "kept"
    ASSERT_EQ(first.size() + second.size(), sent.size());
    for (const auto& name : sent) {
        auto in = [&](const std::vector<std::string>& lines) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find("?" + name + " ") != std::string::npos;
            });
        };
        EXPECT_EQ(in(first) + in(second), 1) << name;
    }
}

TEST(Reload, AnUnwritablePidFileStopsTheHostAtStart) {
    temp_dir drive;
    auto result =
        run_program({httpd_path(), "--listen", "127.0.0.1:0", "--module", test_module_path("echo"),
                     "--drive-c", drive.path(), "--pid-file", drive.file("no/such/dir/pid")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("pid file"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace host_test
