/*
 * Pins the exact line format_access_entry returns for a filled entry and for a nearly empty one,
 * with the process held in UTC so that the expected +0000 times don't depend on the machine.
 */
#include "host/logs/access_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace vexu::host {
namespace {

class AccessLogFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        saved_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            // TZ was unset before, which differs from an empty value, so it is removed again.
            unsetenv("TZ");
        }
        tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(AccessLogFormat, WritesTheCombinedFormat) {
    access_entry entry;
    entry.remote = "127.0.0.1";
    entry.time = 971186136;  // 10 Oct 2000 13:55:36 UTC
    entry.request_line = "GET /vexu.dll?Copyright HTTP/1.1";
    entry.status = 200;
    entry.body_bytes = 2326;
    entry.referer = "http://example.test/form.html";
    entry.user_agent = "Mozilla/4.08";
    // Logged as a bare count of microseconds, 1534.
    entry.duration = std::chrono::microseconds(1534);
    entry.log_parameter = "server=\"my server\" outcome=relayed";
    EXPECT_EQ(format_access_entry(entry),
              "127.0.0.1 - - [10/Oct/2000:13:55:36 +0000] \"GET /vexu.dll?Copyright HTTP/1.1\" "
              "200 2326 \"http://example.test/form.html\" \"Mozilla/4.08\" 1534 "
              "\"server=\\\"my server\\\" outcome=relayed\"\n");
}

TEST_F(AccessLogFormat, MarksMissingPartsAndEscapesQuotesAndControls) {
    access_entry entry;
    entry.time = 0;
    entry.status = 400;
    // The quote and backslash each gain a backslash; CR, LF and byte 1 become \x0d, \x0a and \x01,
    // keeping the entry on one line.
    entry.user_agent = "evil\"agent\\\r\n\x01";
    EXPECT_EQ(format_access_entry(entry),
              "- - - [01/Jan/1970:00:00:00 +0000] \"-\" 400 - \"-\" "
              "\"evil\\\"agent\\\\\\x0d\\x0a\\x01\" 0 \"-\"\n");
}

}  // namespace
}  // namespace vexu::host
