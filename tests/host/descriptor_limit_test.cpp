// The host at its descriptor limit: connections beyond it wait in the listen
// queue, the failing accept is logged at most once a second, and what is already
// open is served.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "host/process/descriptor_reserve.h"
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

// The descriptors a host with these options keeps in reserve.
std::size_t reserve_for(const vexu::host::host_options& options) {
    return vexu::host::descriptor_reserve(options).size();
}

vexu::host::host_options with_threads(std::size_t threads, bool status) {
    vexu::host::host_options options;
    options.threads = threads;
    if (status) {
        options.status_listen = vexu::host::listen_address{"127.0.0.1", 0};
    }
    return options;
}

// Lowers the host's limit to room for this many descriptors more than it has open,
// beside its reserve.
void leave_room(int pid, std::size_t reserve, std::size_t room) {
    rlimit current{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &current), 0);
    const rlimit lowered{static_cast<rlim_t>(lowest_free_descriptor(pid)) + reserve + room,
                         current.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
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
    // Room for four connections more than the host has open now, beside the reserve,
    // which is at most half the limit: a host with few descriptors open keeps half.
    const auto next = static_cast<rlim_t>(lowest_free_descriptor(pid)) + 4;
    const auto reserve = static_cast<rlim_t>(reserve_for({}));
    const auto limit = next >= reserve ? next + reserve : 2 * next;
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
    // A report that says how many tries it held back: the host tried again and
    // again, and logged only once in the interval.
    ASSERT_TRUE(served.host->wait_for_error_line("more since the last report)"));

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
    EXPECT_GE(count_of(errors, " descriptors are kept in reserve"), 2u) << errors;
}

// At its limit, the host keeps the backend's socket and the busy log of each worker
// in reserve: the connections beyond wait, and every request is relayed.
TEST(DescriptorLimit, TheReserveLeavesEachWorkerItsBackendSocket) {
    if (built_with_address_sanitizer()) {
        GTEST_SKIP() << "out of descriptors, the sanitizers' runtime reports falsely";
    }
    echo_backend backend;
    ASSERT_TRUE(backend.started());
    served_module served(real_module_path(), {"--threads", "2", "--io-threads", "1"},
                         "[demo]\nserver=127.0.0.1, " + std::to_string(backend.port()) + "\n");
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    leave_room(served.host->pid(), reserve_for(with_threads(2, false)), 2);

    std::vector<std::unique_ptr<connection>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<connection>(served.port()));
        ASSERT_TRUE(clients.back()->send(request_text(
            "GET", "/vexu.dll?name=demo&i=" + std::to_string(i), "Connection: close\r\n")));
    }
    for (auto& client : clients) {
        auto answer = client->read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200u) << answer->body;
    }
}

// Idle clients of the status listener take at most its own cap of descriptors: the
// main listener still serves, and /healthz is answered while they wait.
TEST(DescriptorLimit, TheStatusListenerHasACapOfItsOwn) {
    if (built_with_address_sanitizer()) {
        GTEST_SKIP() << "out of descriptors, the sanitizers' runtime reports falsely";
    }
    served_module served(test_module_path("echo"),
                         {"--threads", "2", "--status-listen", "127.0.0.1:0"});
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    const std::string prefix = "status on http://127.0.0.1:";
    const std::string line = served.host->next_line().value_or("");
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const auto status_port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    leave_room(served.host->pid(), reserve_for(with_threads(2, true)), 4);

    const int pid = served.host->pid();
    const std::size_t before = open_descriptors(pid);
    std::vector<std::unique_ptr<connection>> idle;
    for (std::size_t i = 0; i < 3 * vexu::host::status_connection_limit; ++i) {
        idle.push_back(std::make_unique<connection>(status_port));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Until the listener has taken what it will: the cap, and no more for a while.
    const auto limit = std::chrono::steady_clock::now() + wait_bound;
    std::size_t taken = 0;
    for (int unchanged = 0; unchanged < 20 && std::chrono::steady_clock::now() < limit;) {
        const std::size_t now = open_descriptors(pid) - before;
        unchanged = now == taken && now >= vexu::host::status_connection_limit ? unchanged + 1 : 0;
        taken = now;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(taken, vexu::host::status_connection_limit);
    auto answer = get(served.port(), "/vexu.dll?k=v");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    // A health check takes the place of the client that has waited longest.
    auto health = get(status_port, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200u);
    EXPECT_TRUE(idle.front()->wait_closed());
}

}  // namespace
}  // namespace host_test
