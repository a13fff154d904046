// Logs that cannot be written: a full disk, no descriptor left, a busy log that
// cannot be opened. A line is written whole or not at all, and every line lost is
// counted in /metrics and reported: on standard error for the host's own logs,
// in the request's error-log line for the busy log.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/httpd_process.h"
#include "support/metrics_page.h"

namespace host_test {
namespace {

// vexu-httpd with the real module, the drive and logs in dir, a status listener,
// and one server whose backend refuses every connection.
class logging_host {
  public:
    logging_host(const std::string& dir, const std::string& access_log,
                 const std::string& error_log)
        : dir_(dir) {
        std::ofstream(dir + "/vexu.ini")
            << "[down]\nserver=127.0.0.1, " << refusing_.port() << "\n";
        host.emplace(std::vector<std::string>{"--module", real_module_path(), "--drive-c", dir,
                                              "--access-log", access_log, "--error-log", error_log,
                                              "--status-listen", "127.0.0.1:0", "--threads", "4"});
        if (!host->started()) {
            ADD_FAILURE() << "host did not start: " << host->error_output();
            return;
        }
        const std::string prefix = "status on http://127.0.0.1:";
        auto line = host->next_line();
        if (!line || line->rfind(prefix, 0) != 0) {
            ADD_FAILURE() << "no status line: " << line.value_or("(none)");
            return;
        }
        status_port_ = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
    }

    bool ready() const { return status_port_ != 0; }

    // A request to the refused backend: 502, one busy-log line, one error-log line.
    unsigned fail_one() {
        auto answer = get(host->port(), "/vexu.dll?name=down");
        return answer ? answer->status : 0;
    }

    metric_samples scrape_after(double total) const {
        return scrape_until_counted(
            [this]() -> std::optional<std::string> {
                auto page = get(status_port_, "/metrics");
                if (!page || page->status != 200) {
                    return std::nullopt;
                }
                return page->body;
            },
            total, scratch_);
    }

    std::optional<host_process> host;

  private:
    std::string dir_;
    refusing_port refusing_;
    temp_dir scratch_;
    std::uint16_t status_port_ = 0;
};

double lost(const metric_samples& samples, const std::string& log) {
    return sample_value(samples, "vexu_log_lines_lost_total{log=\"" + log + "\"}");
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Whole lines of each log, as their formats make them.
bool whole_access_line(const std::string& line) {
    return line.rfind("127.0.0.1 - - [", 0) == 0 && line.size() > 20 && line.back() == '"' &&
           line.find("\"GET /vexu.dll?name=down HTTP/1.1\" 502 ") != std::string::npos;
}
bool whole_error_line(const std::string& line) {
    return line.size() > 30 && line[4] == '-' && line[10] == 'T' &&
           line.find(
               " client=127.0.0.1 request=\"GET /vexu.dll?name=down HTTP/1.1\" status=502 "
               "server=down ") != std::string::npos &&
           (line.find(" ms=") != std::string::npos);
}
// "%-15d  %.19s": the number, blanks to 15 characters, two blanks, the time.
bool whole_busy_line(const std::string& line, int number) {
    std::string head = std::to_string(number);
    head.resize(17, ' ');
    return line.size() == 36 && line.rfind(head, 0) == 0 && line[20] == ' ' && line[24] == ' ' &&
           line[30] == ':' && line[33] == ':';
}

TEST(LostLogLines, AreCountedAndTheirCauseIsReported) {
    temp_dir dir;
    // Busy.log a directory: it cannot be opened for writing. /dev/full takes no byte.
    std::filesystem::create_directory(dir.file("Busy.log"));
    logging_host served(dir.path(), "/dev/full", dir.file("errors.log"));
    ASSERT_TRUE(served.ready());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(served.fail_one(), 502u);
    }
    const auto samples = served.scrape_after(3);
    EXPECT_EQ(lost(samples, "access"), 3);
    EXPECT_EQ(lost(samples, "busy"), 3);
    EXPECT_EQ(lost(samples, "error"), 0);
    EXPECT_TRUE(served.host->wait_for_error_line(
        "access log /dev/full: cannot write a line: No space left on device"));
    const auto errors = lines_of(dir.file("errors.log"));
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& line : errors) {
        EXPECT_NE(line.find(" busylog-lost=\"Is a directory\""), std::string::npos) << line;
    }
    ASSERT_TRUE(served.host->stop());
    // Reported at most once a second, with the count held back.
    const std::string output = served.host->error_output();
    std::size_t reports = 0;
    for (auto at = output.find("cannot write a line"); at != std::string::npos;
         at = output.find("cannot write a line", at + 1)) {
        ++reports;
    }
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 3u);
}

// A file system of its own, mounted for the test and unmounted after it.
class small_disk {
  public:
    explicit small_disk(const std::string& where) : where_(where) {
        mounted_ = ::mount("vexu-test", where.c_str(), "tmpfs", 0, "size=256k") == 0;
        error_ = errno;
    }
    ~small_disk() {
        if (mounted_) {
            ::umount2(where_.c_str(), MNT_DETACH);
        }
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

    // Writes a file until the disk takes no more byte.
    void fill(const std::string& path) const {
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::setvbuf(file, nullptr, _IONBF, 0);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
        }
        while (std::fputc('f', file) != EOF) {
        }
        std::fclose(file);
    }

  private:
    std::string where_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST(LostLogLines, AFullDiskTearsNoLine) {
    temp_dir dir;
    small_disk disk(dir.path());
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.error());
    }
    logging_host served(dir.path(), dir.file("access.log"), dir.file("errors.log"));
    ASSERT_TRUE(served.ready());
    constexpr int before = 3;
    constexpr int full = 150;  // more busy-log lines than a page of the disk holds
    constexpr int after = 3;
    for (int i = 0; i < before; ++i) {
        EXPECT_EQ(served.fail_one(), 502u);
    }
    disk.fill(dir.file("filler"));
    for (int i = 0; i < full; ++i) {
        EXPECT_EQ(served.fail_one(), 502u);
    }
    std::filesystem::remove(dir.file("filler"));
    for (int i = 0; i < after; ++i) {
        EXPECT_EQ(served.fail_one(), 502u);
    }
    constexpr int total = before + full + after;
    const auto samples = served.scrape_after(total);
    ASSERT_TRUE(served.host->stop());
    EXPECT_NE(served.host->error_output().find("cannot write a line: No space left on device"),
              std::string::npos)
        << served.host->error_output();

    // Every line is whole, and with those lost they are every request.
    const auto access = lines_of(dir.file("access.log"));
    for (const auto& line : access) {
        EXPECT_TRUE(whole_access_line(line)) << line;
    }
    const auto errors = lines_of(dir.file("errors.log"));
    for (const auto& line : errors) {
        EXPECT_TRUE(whole_error_line(line)) << line;
    }
    const auto busy = lines_of(dir.file("Busy.log"));
    for (std::size_t i = 0; i < busy.size(); ++i) {
        EXPECT_TRUE(whole_busy_line(busy[i], static_cast<int>(i) + 1)) << busy[i];
    }
    EXPECT_GT(lost(samples, "access"), 0);
    EXPECT_GT(lost(samples, "busy"), 0);
    EXPECT_EQ(access.size() + lost(samples, "access"), total);
    EXPECT_EQ(errors.size() + lost(samples, "error"), total);
    EXPECT_EQ(busy.size() + lost(samples, "busy"), total);
    // Once there is room again, the lines are written again.
    ASSERT_FALSE(access.empty());
    EXPECT_TRUE(whole_access_line(access.back()));
}

// With no descriptor left for the backend's socket nor the busy log, the request
// fails, its busy-log line is counted lost, and the next line written takes the
// number the lost one would have had.
TEST(LostLogLines, BusyLogLinesLostForWantOfDescriptorsAreCounted) {
    if (built_with_address_sanitizer()) {
        GTEST_SKIP() << "out of descriptors, the sanitizers' runtime reports falsely";
    }
    temp_dir dir;
    logging_host served(dir.path(), "off", dir.file("errors.log"));
    ASSERT_TRUE(served.ready());
    const int pid = served.host->pid();
    rlimit normal{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0);
    // Room for the client's connection alone.
    const auto limit = static_cast<rlim_t>(lowest_free_descriptor(pid) + 1);
    const rlimit lowered{limit, normal.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
    EXPECT_EQ(served.fail_one(), 502u);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &normal, nullptr), 0);
    EXPECT_EQ(served.fail_one(), 502u);

    const auto samples = served.scrape_after(2);
    EXPECT_EQ(lost(samples, "busy"), 1);
    const auto errors = lines_of(dir.file("errors.log"));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find(" cause=socket "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(" busylog-lost=\"Too many open files\""), std::string::npos)
        << errors[0];
    EXPECT_EQ(errors[1].find("busylog-lost"), std::string::npos) << errors[1];
    const auto busy = lines_of(dir.file("Busy.log"));
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_TRUE(whole_busy_line(busy[0], 1)) << busy[0];
}

}  // namespace
}  // namespace host_test
