// Three vexu-httpd instances behind haproxy with the shipped example
// configuration: the backend sees the real client through the PROXY header, one
// instance killed under load costs at most what it had in flight, and a rolling
// restart under load costs nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/httpd_process.h"

namespace host_test {
namespace {

constexpr int instances = 3;
constexpr int clients = 16;
// The client's own loopback address, which the backend must see.
const std::string client_address = "127.0.0.5";

// A file that cannot be opened gives an empty string here, not an error.
std::string example_config() {
    std::ifstream in(VEXU_HAPROXY_EXAMPLE);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes text in place and resumes the search behind the inserted text, so a replacement that
// contains the searched string is not replaced again. The searched string must not be empty, or
// the loop would not end. Text without a match stays as it is, and the caller is not told.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A port free at the moment it is asked for.
std::uint16_t free_port() {
    refusing_port probe;
    return probe.port();
}

// One vexu-httpd of the three, with its own drive directory; restartable on its port.
struct instance {
    temp_dir drive;
    // Zero until the first successful start, which makes that start listen on port 0 and lets the
    // system choose.
    std::uint16_t port = 0;
    std::uint16_t status_port = free_port();  // for the balancer's health checks
    std::optional<host_process> host;

    // Returns nothing, so callers check host->started() afterwards. The port learned on the first
    // start is asked for again on later ones, because haproxy's configuration is written once and
    // keeps pointing at it.
    void start(const std::string& ini) {
        drive.write("vexu.ini", ini);
        std::vector<std::string> args{
            "--module",        real_module_path(),
            "--drive-c",       drive.path(),
            "--trusted-proxy", "127.0.0.1",
            "--access-log",    "off",
            "--listen",        "127.0.0.1:" + std::to_string(port),
            "--status-listen", "127.0.0.1:" + std::to_string(status_port)};
        // emplace destroys a host_process still held before it constructs the new one.
        host.emplace(args);
        if (host->started()) {
            port = host->port();
        }
    }

    // The instance has answered a request: the balancer counts it as up again.
    bool answered_any() const {
        auto page = get(status_port, "/metrics");
        if (!page || page->status != 200) {
            return false;
        }
        // A series appears with its first count.
        return page->body.find("vexu_http_requests_total{code=\"200\"") != std::string::npos;
    }
};

// haproxy in the foreground on the example configuration, pointed at the instances.
class balancer {
  public:
    // Needs instances that are already started, since their ports go into the configuration. Makes
    // up to five attempts, each with a new port, a freshly edited configuration and a new process.
    // If none serves, port() stays 0, and the test must check for that.
    balancer(const temp_dir& dir, const std::vector<std::uint16_t>& ports,
             const std::vector<std::uint16_t>& status_ports) {
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            std::uint16_t port = free_port();
            std::string config = example_config();
            replace_all(config, "bind 127.0.0.1:8080", "bind 127.0.0.1:" + std::to_string(port));
            for (int i = 0; i < instances; ++i) {
                replace_all(config, "127.0.0.1:808" + std::to_string(i + 1),
                            "127.0.0.1:" + std::to_string(ports[i]));
                replace_all(config, "port 908" + std::to_string(i + 1),
                            "port " + std::to_string(status_ports[i]));
            }
            dir.write("haproxy.cfg", config);
            // With -db haproxy does not go into the background, so process_ holds the running
            // balancer itself.
            process_.emplace(
                std::vector<std::string>{VEXU_HAPROXY_PATH, "-db", "-f", dir.file("haproxy.cfg")});
            if (wait_serving(port)) {
                port_ = port;
            } else {
                process_.reset();  // the port was taken meanwhile, most likely
            }
        }
    }
    std::uint16_t port() const { return port_; }

  private:
    // Asks every 50 ms for a page through the balancer, for about ten seconds. A 200 needs more
    // than an open port: haproxy must also have an instance it can pass the request to.
    static bool wait_serving(std::uint16_t port) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto answer = get(port, "/vexu.dll?Copyright");
            if (answer && answer->status == 200) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::optional<background_process> process_;
    std::uint16_t port_ = 0;
};

// Keep-alive clients from client_address through the balancer, until stopped.
class load {
  public:
    // The threads start here and use this object's counters, so load begins at once and the object
    // must outlive them; the destructor sees to that by joining.
    explicit load(std::uint16_t port) {
        for (int c = 0; c < clients; ++c) {
            threads_.emplace_back([this, port] { run(port); });
        }
    }
    // Also covers a failed ASSERT, which returns from the test early: destroying a std::thread
    // that is still joinable would end the program.
    ~load() { stop(); }
    // Each client finishes the request it is in before it sees done_, so the counters are final
    // once this returns. A second call finds nothing left to join.
    void stop() {
        done_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    long answered() const { return answered_; }
    long failed() const { return failed_; }
    long outstanding() const { return outstanding_; }
    long wrong_address() const { return wrong_address_; }

  private:
    // One client: a single request at a time, on a connection kept for as long as it lasts. Each
    // request ends up in either answered_ or failed_.
    void run(std::uint16_t port) {
        std::optional<connection> conn;
        while (!done_) {
            if (!conn || !conn->connected()) {
                conn.emplace(port, "127.0.0.1", client_address);
            }
            // Raised before the send, so a request only partly sent counts as in flight too. With
            // one request per client the sum never passes 16.
            ++outstanding_;
            bool sent = conn->send(request_text("GET", "/vexu.dll?name=demo&k=v"));
            auto answer = sent ? conn->read_reply() : std::nullopt;
            --outstanding_;
            // A missing answer and any status but 200 both count as lost; the next turn opens a
            // new connection.
            if (!answer || answer->status != 200) {
                ++failed_;
                conn.reset();
                continue;
            }
            ++answered_;
            // Such an answer is counted in answered_ as well, so this is a subset and not a third
            // outcome.
            if (answer->body.find(client_address) == std::string::npos) {
                ++wrong_address_;
            }
            // An announced close is no failure. Sending on this connection again could fail and be
            // counted as a lost request.
            if (!answer->keep_alive) {
                conn.reset();
            }
        }
    }
    std::atomic<bool> done_{false};
    std::atomic<long> answered_{0};
    std::atomic<long> failed_{0};
    std::atomic<long> outstanding_{0};
    std::atomic<long> wrong_address_{0};
    std::vector<std::thread> threads_;
};

TEST(HaProxy, ThreeInstancesBehindTheExampleConfiguration) {
    echo_backend backend;
    ASSERT_TRUE(backend.started());
    const std::string ini =
        "[demo]\nserver=127.0.0.1, " + std::to_string(backend.port()) + "\ntimeout=10\n";
    std::vector<instance> vexu(instances);
    std::vector<std::uint16_t> ports;
    std::vector<std::uint16_t> status_ports;
    for (auto& one : vexu) {
        one.start(ini);
        ASSERT_TRUE(one.host->started()) << one.host->error_output();
        ports.push_back(one.port);
        status_ports.push_back(one.status_port);
    }
    temp_dir dir;
    balancer haproxy(dir, ports, status_ports);
    ASSERT_NE(haproxy.port(), 0) << "haproxy did not serve";

    // The backend sees the client's own address, not the balancer's.
    auto page = exchange(haproxy.port(),
                         request_text("GET", "/vexu.dll?name=demo&k=v", "Connection: close\r\n"),
                         client_address);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_NE(page->body.find(client_address), std::string::npos) << page->body;

    {
        load clients_load(haproxy.port());
        ASSERT_TRUE(eventually([&] { return clients_load.answered() > 100; }, "the load answered"));
        long in_flight = clients_load.outstanding();
        long failed_before = clients_load.failed();
        vexu[0].host->signal(SIGKILL);
        EXPECT_EQ(vexu[0].host->wait_exit(), 128 + SIGKILL);
        long answered_at_kill = clients_load.answered();
        EXPECT_TRUE(eventually([&] { return clients_load.answered() - answered_at_kill > 100; },
                               "answers after the kill"));
        clients_load.stop();
        long lost = clients_load.failed() - failed_before;
        std::printf(
            "kill -9 of one instance: %ld requests lost, %ld were in flight at the kill; "
            "%ld answered after it\n",
            lost, in_flight, clients_load.answered() - answered_at_kill);
        EXPECT_EQ(failed_before, 0);
        EXPECT_LE(lost, in_flight);
        EXPECT_EQ(clients_load.wrong_address(), 0);
    }

    // The dead instance comes back on its port; then each in turn is stopped
    // gracefully and started again, all under load.
    // Each instance is stopped only once the one before it is back in the
    // balancer's rotation.
    vexu[0].host.reset();
    vexu[0].start(ini);
    ASSERT_TRUE(vexu[0].host->started()) << vexu[0].host->error_output();
    {
        load clients_load(haproxy.port());
        ASSERT_TRUE(eventually([&] { return vexu[0].answered_any(); }, "instance 0 back"));
        for (auto& one : vexu) {
            const long before = clients_load.answered();
            ASSERT_TRUE(eventually([&] { return clients_load.answered() - before > 100; },
                                   "the load answered"));
            EXPECT_TRUE(one.host->stop());
            one.host.reset();
            one.start(ini);
            ASSERT_TRUE(one.host->started()) << one.host->error_output();
            ASSERT_TRUE(eventually([&] { return one.answered_any(); }, "the instance back"));
        }
        clients_load.stop();
        std::printf("rolling restart of %d instances: %ld requests answered, %ld lost\n", instances,
                    clients_load.answered(), clients_load.failed());
        EXPECT_EQ(clients_load.failed(), 0);
        EXPECT_GT(clients_load.answered(), 100);
        EXPECT_EQ(clients_load.wrong_address(), 0);
    }
}

}  // namespace
}  // namespace host_test
