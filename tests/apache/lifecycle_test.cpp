// When mod_vexu loads, checks, terminates and unloads the extension: once per
// start or restart in Apache's parent process, and never for a configuration
// test; what stops Apache, and what `apache2 -t` reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apache_server.h"
#include "support/http_client.h"

namespace apache_test {
namespace {

// Counts whole lines only, so "version" is not found inside a longer line. For
// "version\nterminate\nversion" the search starts at 0, 8 and 18 and counts 2; an empty text gives
// 0.
std::size_t lines_equal_to(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            // A last line without its newline still counts: its end is the end of the text, and
            // start then lies one past it, which ends the loop.
            end = text.size();
        }
        // The compare covers the line's full length, so neither a prefix nor a longer line is
        // equal.
        count += text.compare(start, end - start, line) == 0 ? 1 : 0;
        start = end + 1;
    }
    return count;
}

// Counts the part anywhere in the text, several times in one line too. The search goes on one
// character after each hit, so overlapping hits count: "aa" is in "aaa" twice.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// For the tests that run apache2. A skip in SetUp keeps the test body from running, so no test
// needs the check itself.
class ApacheLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        if (under_thread_sanitizer()) {
            GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
        }
    }
};

// Follows the echo module's own log through a start, a graceful restart and a stop. The counts are
// exact: a load too many in a child, or a terminate when a child ends, would show as a higher
// number.
TEST_F(ApacheLifecycle, LoadsOncePerGenerationAndTerminatesInTheParent) {
    apache_setup setup;
    setup.extension = test_module_path("echo");  // logs its life in the drive directory
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();
    std::string log = apache.error_log();
    EXPECT_NE(log.find("vexu: loaded " + setup.extension + " (echo test module)"),
              std::string::npos)
        << log;
    // The setup gives no ini, so the file is missing. That is the one warning in the summary
    // below, and it does not keep the server from starting.
    EXPECT_NE(log.find("vexu.ini does not exist"), std::string::npos) << log;
    EXPECT_NE(log.find("vexu: 0 servers from " + apache.drive() +
                       "/vexu.ini; 0 errors, 1 warning (apache2 -t shows them)"),
              std::string::npos)
        << log;
    auto served = host_test::get(apache.port(), "/vexu.dll?k=v");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200u);

    std::string life = apache.drive_file("lifecycle.log");
    EXPECT_EQ(lines_equal_to(life, "load drive=" + apache.drive()), 1u) << life;
    EXPECT_EQ(lines_equal_to(life, "version"), 1u) << life;
    // While the first generation serves, nothing has been terminated; the restart and the stop
    // below each add one terminate.
    EXPECT_EQ(lines_equal_to(life, "terminate"), 0u) << life;

    // Returns only when the error log has a further "vexu: loaded" line. The life log is read
    // after that, since a read made earlier could miss the new generation's lines.
    ASSERT_TRUE(apache.graceful_restart());
    life = apache.drive_file("lifecycle.log");
    EXPECT_EQ(lines_equal_to(life, "version"), 2u) << life;
    EXPECT_EQ(lines_equal_to(life, "terminate"), 1u) << life;
    served = host_test::get(apache.port(), "/vexu.dll?k=v");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200u);

    // The stop loads nothing, so "version" stays at 2, while "terminate" goes from 1 to 2 for the
    // second generation.
    ASSERT_TRUE(apache.stop());
    life = apache.drive_file("lifecycle.log");
    EXPECT_EQ(lines_equal_to(life, "version"), 2u) << life;
    // Children that end leave the parent's extension alone.
    EXPECT_EQ(lines_equal_to(life, "terminate"), 2u) << life;
}

// Reads the module's dynamic symbol table with nm and starts no server, so it needs neither the
// fixture nor its skip.
TEST(ApacheModuleFile, ExportsOnlyTheModuleRecord) {
    auto result = host_test::run_program({"/usr/bin/nm", "-D", "--defined-only", mod_vexu_path()});
    ASSERT_EQ(result.status, 0) << result.err;
    std::set<std::string> names;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // With --defined-only each symbol has an address, a type and a name. An undefined symbol
        // has no address, and its name would be read into the wrong field.
        std::istringstream fields(line);
        std::string value, type, name;
        fields >> value >> type >> name;
        names.insert(name);
    }
    // Compares the whole set, so a further exported name fails the test just as a missing
    // vexu_module does.
    EXPECT_EQ(names, std::set<std::string>{"vexu_module"}) << result.out;
}

TEST_F(ApacheLifecycle, AnExtensionThatCannotBeLoadedStopsTheFirstStart) {
    host_test::temp_dir junk;
    junk.write("junk.so", "not a library");
    struct failure_case {
        std::string extension;
        std::string cause;
        bool at_its_line;  // found by reading the file, reported with the directive's line
    };
    // The first two fail when the file is examined, while the configuration is being read. The
    // third has its entry points and fails only when GetExtensionVersion is called, after the
    // error log has opened.
    const std::vector<failure_case> cases = {
        {test_module_path("incomplete"), "has no entry point HttpExtensionProc", true},
        {junk.file("junk.so"), "not an ELF file", true},
        {test_module_path("refusing"), "GetExtensionVersion returned false", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        apache_setup setup;
        setup.extension = c.extension;
        apache_server apache(setup);
        EXPECT_FALSE(apache.started());
        // An exit status of 1, not merely no answer: a server still running gives nullopt, which
        // is not equal to 1.
        EXPECT_EQ(apache.exit_status(), 1);
        if (c.at_its_line) {
            // An error met while the directives are read goes to standard error, as the error log
            // is not open yet; the later failure is looked for in the error log.
            std::string err = apache.early_errors();
            EXPECT_NE(err.find("Syntax error on line"), std::string::npos) << err;
            EXPECT_NE(err.find("VexuExtension: " + c.extension + ": " + c.cause), std::string::npos)
                << err;
        } else {
            std::string log = apache.error_log();
            EXPECT_NE(log.find("module " + c.extension + ": " + c.cause), std::string::npos) << log;
            EXPECT_NE(log.find("Configuration Failed"), std::string::npos) << log;
        }
    }
}

// The configured path is replaced the way installers do it, by renaming a new
// file over it, so the running extension's own file stays intact.
void replace_file(const std::string& from, const std::string& to) {
    // Staged beside the target, so both names are on one file system; a rename across file systems
    // fails.
    std::string staged = to + ".new";
    std::filesystem::copy_file(from, staged, std::filesystem::copy_options::overwrite_existing);
    // The path now names another inode. Whoever has the old file open or mapped keeps its bytes,
    // unlike after a copy onto the same file.
    std::filesystem::rename(staged, to);
}

TEST_F(ApacheLifecycle, ARestartWhoseNewExtensionFailsKeepsTheOneLoadedBefore) {
    host_test::temp_dir files;
    files.write("junk.so", "not a library");
    const std::string extension = files.file("extension.so");
    replace_file(test_module_path("echo"), extension);
    apache_setup setup;
    setup.extension = extension;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    struct broken_case {
        std::string replacement;  // empty: the file is removed
        std::string cause;
    };
    // Each case starts from what the one before left at the path. The removed file needs no
    // repair, because the next replace_file puts a new one there by rename.
    const std::vector<broken_case> cases = {
        {files.file("junk.so"), "VexuExtension " + extension + ": not an ELF file"},
        {test_module_path("incomplete"),
         "VexuExtension " + extension + ": has no entry point HttpExtensionProc"},
        {"", "VexuExtension " + extension + ": No such file or directory"},
        // Passes the file check, fails when loaded: the old one is loaded again.
        {test_module_path("refusing"),
         "module " + extension + ": GetExtensionVersion returned false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        if (c.replacement.empty()) {
            std::filesystem::remove(extension);
        } else {
            replace_file(c.replacement, extension);
        }
        // Waits for one more line with this text, so the line left by the previous case does not
        // end the wait early.
        ASSERT_TRUE(apache.graceful_restart("vexu: restart: "));
        std::string log = apache.error_log();
        EXPECT_NE(log.find("vexu: restart: " + c.cause), std::string::npos) << log;
        auto served = host_test::get(apache.port(), "/vexu.dll?k=v");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200u);
        // The query in the body shows that the echo module answers, and not just that the server
        // is up.
        EXPECT_NE(served->body.find("k=v"), std::string::npos) << served->body;
        EXPECT_FALSE(apache.exit_status());
    }
    // Once the file is sound again, a restart loads it.
    replace_file(test_module_path("echo"), extension);
    ASSERT_TRUE(apache.graceful_restart("vexu: loaded " + extension));
    ASSERT_TRUE(apache.stop());
    std::string life = apache.drive_file("lifecycle.log");
    // Each generation loaded the echo module once, from its held file after each
    // failure, and terminated it in the parent: the start, four failed restarts,
    // the last restart.
    EXPECT_EQ(lines_equal_to(life, "version"), 6u) << life;
    EXPECT_EQ(lines_equal_to(life, "terminate"), 6u) << life;
    std::string log = apache.error_log();
    // A fallback logs its load as well: one start, four failed restarts and one good restart make
    // 6. The line below counts only the fallbacks, 4.
    EXPECT_EQ(occurrences(log, "vexu: loaded " + extension + " (echo test module)"), 6u) << log;
    EXPECT_EQ(occurrences(log, "the extension loaded before"), cases.size()) << log;
}

// `cp other.so extension.so` writes the loaded file in place; the children run a
// copy of it in memory, which that cannot change.
TEST_F(ApacheLifecycle, AnExtensionFileRewrittenInPlaceLeavesTheLoadedOneAlone) {
    host_test::temp_dir files;
    const std::string extension = files.file("extension.so");
    // Begins with the real module, because ListServer shows the sections it read from vexu.ini;
    // [first] in the listing is the sign that it still answers.
    std::filesystem::copy_file(host_test::real_module_path(), extension);
    apache_setup setup;
    setup.extension = extension;
    setup.ini = "[first]\nserver=127.0.0.1, 9\n";
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    struct stat before {};
    ASSERT_EQ(::stat(extension.c_str(), &before), 0);
    // Unlike replace_file, this must write into the existing inode. The inode numbers are compared
    // below because a new file at the path would leave the loaded one untouched anyway, and the
    // test would show nothing.
    std::filesystem::copy_file(test_module_path("echo"), extension,
                               std::filesystem::copy_options::overwrite_existing);
    struct stat after {};
    ASSERT_EQ(::stat(extension.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);  // the same file, new bytes
    for (int i = 0; i < 8; ++i) {            // more than one child may answer
        auto listing = host_test::get(apache.port(), "/vexu.dll?ListServer");
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->status, 200u);
        EXPECT_NE(listing->body.find("[first]"), std::string::npos) << listing->body;
    }
    EXPECT_TRUE(apache.stop());
}

// An editor holds vexu.ini's lock (flock) while it writes: a restart then waits
// for it before the extension loads, and loads the whole file, not the half that
// was there when the restart came.
TEST_F(ApacheLifecycle, ARestartWaitsForTheLockOfVexuIni) {
    apache_setup setup;
    setup.ini = "[first]\nserver=127.0.0.1, 9\n";
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();
    const std::string ini = apache.drive() + "/vexu.ini";
    // Reading access is enough for an exclusive flock. The lock belongs to this open file and ends
    // when its descriptor is closed.
    int editor = ::open(ini.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(editor, 0);
    ASSERT_EQ(::flock(editor, LOCK_EX), 0);
    // The half file already names a server but breaks off inside a key, so a restart that did not
    // wait would find something to load, without the maxpending=3 looked for below.
    apache.dir().write("drive/vexu.ini", "[second]\nserver=127.0.0.1, 9\nmaxpen");
    // Once the restart says it waits, the editor finishes and lets go.
    std::thread finish([&] {
        // The wait is bounded: if the message never comes, the thread still writes the file and
        // releases the lock, so the join returns and the check for the message fails instead of
        // the test hanging.
        auto deadline = std::chrono::steady_clock::now() + host_test::wait_bound;
        while (apache.error_log().find("vexu: waiting for " + ini) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The whole file is written before the descriptor is closed. In the other order the
        // restart could take the lock and read the half file.
        apache.dir().write("drive/vexu.ini", "[second]\nserver=127.0.0.1, 9\nmaxpending=3\n");
        ::close(editor);
    });
    // Blocks until the new generation has loaded, which needs the lock released; that is why the
    // editor finishes on a thread of its own.
    auto restarted = apache.graceful_restart("vexu: 1 server from " + ini + "; 0 errors");
    // Joined before the assertion on the restart: a failed ASSERT returns from the test, and
    // destroying a thread not yet joined ends the whole program.
    finish.join();
    ASSERT_TRUE(restarted);
    EXPECT_NE(apache.error_log().find("vexu: waiting for " + ini), std::string::npos);
    auto listing = host_test::get(apache.port(), "/vexu.dll?ListServer");
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->body.find("maxpending=3"), std::string::npos) << listing->body;
    ASSERT_TRUE(apache.stop());
}

// A restart that finds vexu.ini emptied or removed while the extension has
// servers keeps the extension loaded before, servers and all.
TEST_F(ApacheLifecycle, ARestartWithoutServersKeepsTheExtensionThatHasThem) {
    apache_setup setup;
    setup.ini = "[first]\nserver=127.0.0.1, 9\n";
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();
    const std::string ini = apache.drive() + "/vexu.ini";
    // Also false when the request itself fails. After the last restart, [second] is therefore
    // looked for first, which shows that the server answers before [first] is expected to be
    // absent.
    auto listed = [&](const char* name) {
        auto listing = host_test::get(apache.port(), "/vexu.dll?ListServer");
        return listing && listing->status == 200 && listing->body.find(name) != std::string::npos;
    };
    // Emptied first, then removed: the remove needs a file to work on, and the check after the
    // loop expects that none is left.
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "emptied");
        if (removed) {
            std::filesystem::remove(ini);
        } else {
            apache.dir().write("drive/vexu.ini", "");
        }
        ASSERT_TRUE(apache.graceful_restart("vexu: 0 servers from " + ini));
        EXPECT_TRUE(listed("[first]"));
        std::string log = apache.error_log();
        EXPECT_NE(
            log.find("vexu: restart: " + ini + (removed ? " does not exist" : " names no servers") +
                     ", and 1 server is loaded: serving the extension loaded before, "
                     "with its servers"),
            std::string::npos)
            << log;
    }
    EXPECT_FALSE(std::filesystem::exists(ini));  // nothing loaded it, nothing created it

    // A file that names a server again is taken over normally: the new section replaces the old
    // one, and the kept servers are not merged into it.
    apache.dir().write("drive/vexu.ini", "[second]\nserver=127.0.0.1, 9\n");
    ASSERT_TRUE(apache.graceful_restart("vexu: 1 server from " + ini));
    EXPECT_TRUE(listed("[second]"));
    EXPECT_FALSE(listed("[first]"));
    ASSERT_TRUE(apache.stop());
}

TEST_F(ApacheLifecycle, AConfigurationTestChecksTheDirectivesWithoutLoading) {
    // This directory belongs to the test and not to a setup, so it is still there after the loop.
    // The echo module would leave lifecycle.log in it if it had been loaded.
    host_test::temp_dir drive;
    chmod(drive.path().c_str(), 0777);  // Busy.log is written as User
    host_test::temp_dir readonly_drive;
    // Others may enter and read this directory, but only its owner may write.
    chmod(readonly_drive.path().c_str(), 0755);
    struct check_case {
        const char* what;
        apache_setup setup;
        int status;
        std::string output;  // a part of what apache2 -t prints
    };
    // Starts from a setup that passes and applies one change, so each case differs from a valid
    // configuration only in what it names.
    auto with = [](auto change) {
        apache_setup setup;
        setup.extension = test_module_path("echo");
        change(setup);
        return setup;
    };
    const std::vector<check_case> cases = {
        {"all set", with([](apache_setup&) {}), 0, "Syntax OK"},
        {"drive from the environment", with([&](apache_setup& s) {
             // Without the directive the environment is the only source of the drive directory.
             s.drive_directive = false;
             s.env = {"VEXU_DRIVE_C=" + drive.path()};
         }),
         0, "Syntax OK"},
        {"no drive at all", with([](apache_setup& s) {
             // A variable that is set but empty is reported like one that is absent.
             s.drive_directive = false;
             s.env = {"VEXU_DRIVE_C="};
         }),
         1, "vexu: VexuDriveC is not set and VEXU_DRIVE_C is not in the environment"},
        {"missing extension", with([](apache_setup& s) { s.extension = "/nonexistent/vexu.so"; }),
         1, "VexuExtension: /nonexistent/vexu.so: No such file or directory"},
        {"a file that is no library", with([](apache_setup& s) { s.extension = "/etc/hostname"; }),
         1, "VexuExtension: /etc/hostname: not an ELF file"},
        {"a library that is no extension",
         with([](apache_setup& s) { s.extension = test_module_path("incomplete"); }), 1,
         "has no entry point HttpExtensionProc"},
        {"a program", with([](apache_setup& s) { s.extension = VEXU_ECHO_PATH; }), 1,
         "has no entry points GetExtensionVersion, HttpExtensionProc, TerminateExtension"},
        {"relative extension, taken from ServerRoot",
         with([](apache_setup& s) { s.extension = "relative/vexu.so"; }), 1,
         "/relative/vexu.so: No such file or directory"},
        {"drive that is no directory",
         with([](apache_setup& s) { s.directives = "VexuDriveC /etc/hostname\n"; }), 1,
         "VexuDriveC: /etc/hostname is not a directory"},
        {"extension inside a virtual host", with([](apache_setup& s) {
             // The library itself is one that loads, so the error can come only from where the
             // directive stands.
             s.directives = "<VirtualHost 127.0.0.1>\nVexuExtension " + test_module_path("echo") +
                            "\n</VirtualHost>\n";
         }),
         1, "VexuExtension cannot occur within"},
        {"body limit that is no number",
         with([](apache_setup& s) { s.directives = "VexuMaxBody lots\n"; }), 1,
         "VexuMaxBody: a number of bytes is expected"},
        {"answer limit of zero",
         with([](apache_setup& s) { s.directives = "VexuMaxResponse 0\n"; }), 1,
         "VexuMaxResponse: a number of bytes is expected (1 to 4294967296)"},
        {"answer budget below a MiB",
         with([](apache_setup& s) { s.directives = "VexuMaxBuffered 1048575\n"; }), 1,
         "VexuMaxBuffered: 0 (no budget) or at least 1048576 bytes"},
        {"answer budget inside a virtual host", with([](apache_setup& s) {
             // 0 is an accepted budget, so here too only the place is refused.
             s.directives = "<VirtualHost 127.0.0.1>\nVexuMaxBuffered 0\n</VirtualHost>\n";
         }),
         1, "VexuMaxBuffered cannot occur within"},
        {"mount that is no path", with([](apache_setup& s) { s.mounts = "VexuMount vexu.dll\n"; }),
         1, "VexuMount: the path must begin with /"},
        {"vexu.ini with an error",
         with([](apache_setup& s) { s.ini = "[a]\nserver=host.example, 9000\nmaxpendig=8\n"; }), 1,
         "vexu: vexu.ini:2: server=host.example, 9000: error: \"host.example\" is not a dotted "
         "IPv4 address, and no name lookup is made: no backend can be reached\n"
         "vexu: vexu.ini:3: maxpendig=8: error: unknown key \"maxpendig\" (did you mean "
         "\"maxpending\"?); the line is ignored\n"},
        {"vexu.ini with a warning only", with([](apache_setup& s) {
             s.ini = "[a]\nserver=127.0.0.1, 9000\n[a]\nserver=127.0.0.1, 9001\n";
         }),
         0, "vexu: vexu.ini:3: [a]: warning: replaces the section [a] of line 1\n"},
        {"drive directory the server's user cannot write", with([&](apache_setup& s) {
             // The result depends on who runs the test. As root, the directory is root's and the
             // server's user cannot write there: status 1. Otherwise the expected result is a
             // passing check.
             s.drive_directive = false;
             s.env = {"VEXU_DRIVE_C=" + readonly_drive.path()};
         }),
         geteuid() == 0 ? 1 : 0,
         geteuid() == 0 ? "vexu: vexu.ini: error: the drive directory " + readonly_drive.path() +
                              " is not writable: Busy.log cannot be written"
                        : std::string("Syntax OK")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = check_config(c.setup);
        if (c.setup.ini) {
            // Every finding printed, and a summary that counts them.
            EXPECT_NE(result.err.find("vexu.ini: 1 server, "), std::string::npos) << result.err;
        }
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        // Both streams are searched together, so a case need not say which one its text is printed
        // on.
        EXPECT_NE((result.out + result.err).find(c.output), std::string::npos)
            << result.out << result.err;
        // A text with "vexu:" comes from the module's own check of the drive or vexu.ini, which
        // belongs to no directive line. The search is case-sensitive, so "VexuExtension:" does not
        // match and must come with a line number.
        if (c.status != 0 && c.output.find("vexu:") == std::string::npos) {
            // A directive's error names its line.
            EXPECT_NE(result.err.find("Syntax error on line"), std::string::npos) << result.err;
        }
    }
    // Not even the configuration test with the drive from the environment loaded it.
    EXPECT_FALSE(drive.exists("lifecycle.log"));
}

}  // namespace
}  // namespace apache_test
