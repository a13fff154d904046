// The host at its descriptor limit: connections beyond it wait in the listen
// queue, the failing accept is logged at most once a second, and what is already
// open is served.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/httpd_process.h"
#include "test_modules.h"

namespace host_test {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors(int pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(DescriptorLimit, AcceptFailuresAreLoggedOnceASecondAndServingGoesOn) {
    if (built_with_address_sanitizer()) {
        GTEST_SKIP() << "out of descriptors, the sanitizers' runtime reports falsely";
    }
    served_module served(test_module_path("echo"), {"--io-threads", "1"});
    ASSERT_TRUE(served.host->started());
    const int pid = served.host->pid();
    // Room for four connections more than the host has open now.
    const rlim_t limit = open_descriptors(pid) + 4;
    const rlimit lowered{limit, limit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

    std::vector<std::unique_ptr<connection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<connection>(served.port()));
        ASSERT_TRUE(held.back()->connected());
    }
    // These complete in the kernel's listen queue; the host cannot take them.
    std::vector<std::unique_ptr<connection>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<connection>(served.port()));
        ASSERT_TRUE(waiting.back()->connected());
    }
    const auto failing = 3s;
    std::this_thread::sleep_for(failing);

    // What is open is still served.
    for (auto& conn : held) {
        ASSERT_TRUE(conn->send(request_text("GET", "/vexu.dll?k=v")));
        auto answer = conn->read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200u);
    }
    // Once descriptors are free again, the waiting connections are taken and served.
    held.clear();
    for (auto& conn : waiting) {
        ASSERT_TRUE(conn->send(request_text("GET", "/vexu.dll?k=v", "Connection: close\r\n")));
        auto answer = conn->read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200u);
    }
    ASSERT_TRUE(served.host->stop());
    const std::string errors = served.host->error_output();
    // Unthrottled, the pause between tries would give ten lines a second.
    const std::size_t lines = count_of(errors, "accept: Too many open files");
    EXPECT_GE(lines, 2u) << errors;
    EXPECT_LE(lines, 6u) << errors;
    EXPECT_NE(errors.find("more since the last report)"), std::string::npos) << errors;
}

}  // namespace
}  // namespace host_test
