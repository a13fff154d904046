// Start and stop of the host: the command line, loading the module, and the
// graceful shutdown on a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/http_client.h"
#include "support/httpd_process.h"
#include "test_modules.h"

namespace host_test {
namespace {

// Runs the built programs as child processes and judges them by what an operator can see: exit
// status, output, HTTP replies and files in the drive directory. Runs that end by themselves go
// through run_program; a host that keeps serving is a host_process, or a served_module that pairs
// one with its drive, and its started() is checked before its port is used. The shutdown tests
// order events through the drive: the file named by mark shows that the slow module has the
// request, and the file named by gate lets it finish. The lifecycle.log in the same directory then
// tells which module steps took place.
TEST(CommandLine, HelpVersionAndUsageErrors) {
    auto help = run_program({httpd_path(), "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--listen", "--module", "--mount", "--drive-c", "--docroot",
                               "--threads", "--max-body", "--access-log", "--header-timeout"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    auto version = run_program({httpd_path(), "--version"});
    EXPECT_EQ(version.status, 0);
    // Only the first line is compared, because build details follow it.
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "vexu-httpd 1.1");
}

// -V and -h as operators type them, in each program; the version names the build.
TEST(CommandLine, EveryProgramAnswersShortVersionAndHelp) {
    // Found through the echo program's directory, so both programs must be built into the same
    // place.
    const std::string check_path =
        (std::filesystem::path(echo_path()).parent_path() / "vexu-backend-check").string();
    // Column: the program; the lines its -V must hold beside its name and version.
    const std::pair<std::string, std::vector<std::string>> programs[] = {
        {httpd_path(), {"compiler: ", "boost: ", "beast: ", "build type: ", "hardening: "}},
        {echo_path(), {"compiler: ", "boost: ", "build type: ", "hardening: "}},
        {check_path, {"compiler: ", "boost: ", "build type: ", "hardening: "}},
    };
    for (const auto& [program, lines] : programs) {
        SCOPED_TRACE(program);
        auto version = run_program({program, "-V"});
        EXPECT_EQ(version.status, 0) << version.err;
        // With a start position of 0, rfind can match only at index 0, so 0u means "starts with".
        // The newline after 1.1 keeps a version such as 1.10 from passing.
        EXPECT_EQ(
            version.out.rfind(std::filesystem::path(program).filename().string() + " 1.1\n", 0), 0u)
            << version.out;
        for (const std::string& line : lines) {
            // The newline in front makes the label start a line, so the same words in the middle
            // of another line do not count.
            EXPECT_NE(version.out.find("\n" + line), std::string::npos) << line << version.out;
        }
        EXPECT_EQ(run_program({program, "--version"}).out, version.out);
        auto help = run_program({program, "-h"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("-V, --version"), std::string::npos) << help.out;
    }
}

// The port in the URL of a "listening on" line.
std::uint16_t port_of(const std::string& line) {
    auto slash = line.find('/', line.find("//") + 2);
    // Searching backwards from the slash gives the last colon, so those inside an IPv6 address are
    // passed over: in the same line it is the one at 25.
    auto colon = line.rfind(':', slash);
    // Takes the characters between the two, here four from 26, "8080". If no slash follows the
    // port, slash is npos and the count reaches the end of the line. stoul throws when there are
    // no digits, which fails the test.
    return static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1, slash - colon - 1)));
}

TEST(StartUp, AHostThatCannotStartSaysWhyInOneLine) {
    temp_dir drive;
    // Must outlive the loop below: while it runs, its port stays taken for the first two cases.
    host_process first(
        {"--module", test_module_path("echo"), "--drive-c", drive.path(), "--access-log", "off"});
    ASSERT_TRUE(first.started()) << first.error_output();
    const std::string taken = "127.0.0.1:" + std::to_string(first.port());
    // Column: arguments; the one line on standard error.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--listen", taken}, "vexu-httpd: cannot listen on " + taken + ": address already in use"},
        {{"--listen", "127.0.0.1:0", "--listen", taken},
         "vexu-httpd: cannot listen on " + taken + ": address already in use"},
        {{"--listen", "192.0.2.1:8080"},
         "vexu-httpd: cannot listen on 192.0.2.1:8080: cannot assign requested address"},
        {{"--listen", "nowhere"},
         "vexu-httpd: --listen: expected ADDR:PORT or [ADDR]:PORT, got 'nowhere' (see --help)"},
        {{"--threads", "none"},
         "vexu-httpd: --threads: expected a number from 1 to 4096, got 'none' (see --help)"},
        {{"--nope"}, "vexu-httpd: unknown option --nope (see --help)"},
    };
    for (const auto& [args, line] : cases) {
        std::vector<std::string> argv = {httpd_path(), "--module", test_module_path("echo"),
                                         "--drive-c", drive.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = run_program(argv);
        EXPECT_EQ(result.status, 1) << line;
        // Equality rather than a search: a second line or an extra warning on standard error fails
        // the case.
        EXPECT_EQ(result.err, line + "\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST(StartUp, EveryListenAddressIsServed) {
    temp_dir drive;
    // Port 0 lets the system pick a free port for each address, so the ports have to be read back
    // from the announcement lines.
    host_process host({"--listen", "127.0.0.1:0", "--listen", "127.0.0.2:0", "--listen",
                       "localhost:0", "--module", test_module_path("echo"), "--drive-c",
                       drive.path(), "--access-log", "off"});
    ASSERT_TRUE(host.started()) << host.error_output();
    std::vector<std::string> lines = {host.first_line()};
    while (lines.size() < 3) {  // localhost may add an IPv6 line; three come at least
        auto line = host.next_line();
        ASSERT_TRUE(line);
        lines.push_back(*line);
    }
    EXPECT_EQ(lines[0].rfind("listening on http://127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("listening on http://127.0.0.2:", 0), 0u) << lines[1];
    // localhost may resolve to IPv4 or IPv6, so neither its address nor its port is checked.
    EXPECT_NE(lines[2].find("listening on http://"), std::string::npos) << lines[2];
    const std::pair<std::string, std::uint16_t> served[] = {{"127.0.0.1", port_of(lines[0])},
                                                            {"127.0.0.2", port_of(lines[1])}};
    for (const auto& [address, port] : served) {
        connection c(port, address);
        ASSERT_TRUE(c.connected()) << address;
        ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?x", "Connection: close\r\n")));
        auto answer = c.read_reply();
        ASSERT_TRUE(answer) << address;
        EXPECT_EQ(answer->status, 200u);
    }
    EXPECT_TRUE(host.stop());
}

TEST(StartUp, WarnsOfWhatWillGoWrongBeforeTheFirstRequest) {
    temp_dir drive;
    host_process host(
        {"--module", test_module_path("echo"), "--drive-c", drive.path(), "--access-log", "off"});
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.stop());
    // The host prints the resolved path. Without canonical the comparison would fail wherever the
    // temporary directory is reached through a symbolic link.
    const std::string ini = std::filesystem::canonical(drive.path()).string() + "/vexu.ini";
    EXPECT_EQ(host.error_output(),
              "vexu-httpd: warning: " + ini +
                  " does not exist: it will be created empty, with no servers\n"
                  "vexu: 0 servers from " +
                  ini +
                  "; 0 errors, 1 warning (vexu-httpd "
                  "--check-config --drive-c " +
                  std::filesystem::canonical(drive.path()).string() + " shows them)\n");
}

// A module path and the cause the host must name when it refuses to start.
struct load_failure_case {
    std::string module;
    // Looked for as a substring of standard error, so the host may put other text around it.
    const char* cause;
};

TEST(ModuleLoading, AModuleThatCannotServeStopsTheHostAtStart) {
    temp_dir drive;
    // This file exists but is no shared library, which separates a failed load from the failed
    // open of missing.so.
    drive.write("not-a-library.so", "just text");
    const load_failure_case cases[] = {
        {drive.file("missing.so"), "cannot open: No such file or directory"},
        {drive.file("not-a-library.so"), "cannot load"},
        {test_module_path("incomplete"), "has no entry point HttpExtensionProc"},
        {test_module_path("refusing"), "GetExtensionVersion returned false"},
    };
    for (const auto& c : cases) {
        // A free port on loopback rules out a listen error as the reason for the exit.
        auto result = run_program({httpd_path(), "--listen", "127.0.0.1:0", "--module", c.module,
                                   "--drive-c", drive.path()});
        EXPECT_EQ(result.status, 1) << c.module;
        EXPECT_NE(result.err.find(c.module), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("listening on"), std::string::npos) << result.out;
    }
}

TEST(ModuleLoading, AMissingDriveDirectoryStopsTheHostAtStart) {
    temp_dir drive;
    // drive.file only names a path here; nothing creates "nope".
    auto result = run_program({httpd_path(), "--listen", "127.0.0.1:0", "--module",
                               test_module_path("echo"), "--drive-c", drive.file("nope")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("nope"), std::string::npos) << result.err;
}

TEST(ModuleLoading, TheDefaultModuleIsVexuSoBesideTheHost) {
    temp_dir drive;
    host_process host({"--drive-c", drive.path(), "--access-log", "off"});
    ASSERT_TRUE(host.started()) << host.error_output();
    auto page = get(host.port(), "/vexu.dll?Copyright");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->field("Content-Type"), "text/html");
}

std::vector<std::string> lifecycle_lines(const temp_dir& drive) {
    // The log lies in the drive directory, so it can still be read after the host has exited.
    return drive.lines("lifecycle.log");
}

TEST(Shutdown, ASignalLetsTheRequestInFlightFinishThenUnloadsTheModule) {
    // Each signal gets a host and drive of its own, so the log compared at the end holds a single
    // run.
    for (int number : {SIGTERM, SIGINT}) {
        served_module served(test_module_path("slow"));
        ASSERT_TRUE(served.host->started()) << served.host->error_output();
        connection in_flight(served.port());
        // Held in the module until the file "go" appears, which keeps it in flight for as long as
        // the test needs.
        ASSERT_TRUE(in_flight.send(request_text("GET", "/vexu.dll?mark=in&gate=go")));
        connection idle(served.port());
        // This request finishes, but its connection stays open without work: the other state a
        // shutdown has to deal with.
        ASSERT_TRUE(idle.send(request_text("GET", "/vexu.dll?ms=1")));
        ASSERT_TRUE(idle.read_reply());
        // Without this wait the signal could come before the module has the request, and the test
        // would no longer cover a running call.
        ASSERT_TRUE(served.drive.wait_for("in"));

        served.host->signal(number);
        // The idle keep-alive connection is closed; new connections are refused.
        EXPECT_TRUE(idle.wait_closed());
        EXPECT_TRUE(wait_until_refused(served.port()));

        // Opened only after the two checks above, which proves that the host closes idle
        // connections and stops listening while a request is still running.
        served.drive.write("go", "");
        auto answer = in_flight.read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200u);
        EXPECT_EQ(answer->body, "slept\n");
        // The request did not ask for this; the host adds it because it will not serve the
        // connection again.
        EXPECT_EQ(answer->field("Connection"), "close");
        // Waiting for the exit comes before reading the log, since "unload" is written last.
        EXPECT_EQ(served.host->wait_exit(), 0) << served.host->error_output();

        auto canonical = std::filesystem::canonical(served.drive.path()).string();
        EXPECT_EQ(lifecycle_lines(served.drive),
                  (std::vector<std::string>{"load drive=" + canonical, "version", "terminate",
                                            "unload"}));
    }
}

TEST(Shutdown, AnIdleHostStopsAtOnce) {
    served_module served(test_module_path("echo"));
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    EXPECT_EQ(get(served.port(), "/vexu.dll?x")->status, 200u);
    served.host->signal(SIGTERM);
    EXPECT_EQ(served.host->wait_exit(), 0) << served.host->error_output();
    EXPECT_EQ(lifecycle_lines(served.drive).back(), "unload");
}

TEST(Shutdown, ARequestStillRunningAfterTheGracePeriodIsLeftBehind) {
    served_module served(test_module_path("slow"), {"--grace", "1"});
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    connection stuck(served.port());
    // No file called "never" is written, so this request cannot finish and the grace period has to
    // run out.
    ASSERT_TRUE(stuck.send(request_text("GET", "/vexu.dll?mark=in&gate=never")));
    ASSERT_TRUE(served.drive.wait_for("in"));
    served.host->signal(SIGTERM);
    // Status 1 tells an abandoned request from a clean stop, which gives 0.
    EXPECT_EQ(served.host->wait_exit(), 1);
    EXPECT_NE(served.host->error_output().find("grace period"), std::string::npos);
    // The module was not unloaded under the running call.
    auto lines = lifecycle_lines(served.drive);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "terminate"), 0);
}

TEST(Shutdown, ASecondSignalDoesNotWaitForTheGracePeriod) {
    // A period far longer than the test may take, so an early exit can only come from the second
    // signal.
    served_module served(test_module_path("slow"), {"--grace", "3600"});
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    connection stuck(served.port());
    ASSERT_TRUE(stuck.send(request_text("GET", "/vexu.dll?mark=in&gate=never")));
    ASSERT_TRUE(served.drive.wait_for("in"));
    served.host->signal(SIGTERM);
    ASSERT_TRUE(wait_until_refused(served.port()));  // the first one has been taken
    // A different signal from the first, so the host must count both kinds together.
    served.host->signal(SIGINT);
    EXPECT_EQ(served.host->wait_exit(), 1);
}

TEST(Listening, ReusePortLetsSeveralHostsShareAPort) {
    temp_dir drive;
    auto args = [&](std::uint16_t port, bool reuse) {
        std::vector<std::string> a{"--module",     test_module_path("echo"),
                                   "--drive-c",    drive.path(),
                                   "--access-log", "off",
                                   "--listen",     "127.0.0.1:" + std::to_string(port)};
        if (reuse) {
            a.push_back("--reuse-port");
        }
        return a;
    };
    // Port 0 picks a free port; the second host then asks for that same number.
    host_process first(args(0, true));
    ASSERT_TRUE(first.started()) << first.error_output();
    host_process second(args(first.port(), true));
    ASSERT_TRUE(second.started()) << second.error_output();
    EXPECT_EQ(second.port(), first.port());
    // Both answer; the one left answers once the other has stopped.
    EXPECT_EQ(get(first.port(), "/vexu.dll?x")->status, 200u);
    EXPECT_TRUE(first.stop());
    // With the first host gone the second must take every connection, which shows that stopping
    // one leaves the other's listener intact.
    EXPECT_EQ(get(second.port(), "/vexu.dll?x")->status, 200u);

    // Without the option on both, the port is taken.
    auto refused =
        run_program({httpd_path(), "--module", test_module_path("echo"), "--drive-c", drive.path(),
                     "--listen", "127.0.0.1:" + std::to_string(second.port())});
    // The running host has the option but this one lacks it; the system shares a port only when
    // each socket asks for it.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("cannot listen"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace host_test
