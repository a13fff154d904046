/*
 * Calls body_bridge::read on the test's own thread while a callback plays the connection's side.
 * The callback gets a shared body_read, which carries the data and the outcome back; it has the
 * read completed on another thread, refuses it by returning false, or holds it past the time
 * limit. The tests check the byte count and error that read returns in each case.
 */
#include "host/connection/body_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/extension_interface.h"

namespace vexu::host {
namespace {

using namespace std::chrono_literals;

// The connection's side, played by a thread that completes each read it is handed.
struct fake_connection {
    explicit fake_connection(std::string b, int e = 0) : bytes(std::move(b)), error(e) {}
    std::string bytes;
    int error = 0;
    std::size_t asked = 0;
    std::thread thread;

    body_bridge::start_read starter() {
        return [this](std::shared_ptr<body_read> read) {
            asked = read->data.size();
            thread = std::thread([this, read] {
                std::size_t n = std::min(bytes.size(), read->data.size());
                std::memcpy(read->data.data(), bytes.data(), n);
                read->complete(n, error);
            });
            return true;
        };
    }
    // The thread reaches bytes and error through this, so it must end before they are destroyed.
    // Destroying a std::thread that is still joinable would also terminate the program.
    ~fake_connection() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

TEST(BodyBridge, AReadGetsWhatTheConnectionSideCompletedItWith) {
    fake_connection connection("form=data");
    body_bridge bridge(connection.starter(), 4, 10s);
    char buffer[16] = {};
    auto result = bridge.read(buffer, sizeof buffer);
    EXPECT_EQ(connection.asked, 4u);  // no more than one piece at a time
    EXPECT_EQ(result.bytes, 4u);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(std::string(buffer, result.bytes), "form");
}

TEST(BodyBridge, FailuresComeBackAsWinsockErrors) {
    fake_connection failing("", WSAECONNRESET);
    body_bridge failed(failing.starter(), 64, 10s);
    char buffer[8];
    EXPECT_EQ(failed.read(buffer, sizeof buffer).error, WSAECONNRESET);

    // Returning false means that no read was started and none will be completed, so the reset
    // error has to come from the bridge itself.
    body_bridge gone([](std::shared_ptr<body_read>) { return false; }, 64, 10s);
    auto result = gone.read(buffer, sizeof buffer);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(result.error, WSAECONNRESET);
}

TEST(BodyBridge, AReadNotCompletedInTimeTimesOutAndALateCompletionIsHarmless) {
    std::shared_ptr<body_read> pending;
    body_bridge bridge(
        [&](std::shared_ptr<body_read> read) {
            pending = std::move(read);
            return true;
        },
        64, 50ms);
    char buffer[8] = {};
    auto result = bridge.read(buffer, sizeof buffer);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(result.error, WSAETIMEDOUT);
    ASSERT_TRUE(pending);
    // The test's shared pointer keeps the read's storage alive after the timeout. Bytes that
    // arrive there late must not reach the caller's buffer, which still holds its zeros.
    std::memset(pending->data.data(), 'x', pending->data.size());
    pending->complete(pending->data.size(), 0);
    EXPECT_EQ(buffer[0], '\0');
}

}  // namespace
}  // namespace vexu::host
