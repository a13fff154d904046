#include "host/connection/http_text.h"

#include <gtest/gtest.h>

namespace vexu::host {
namespace {

TEST(AddressText, Ipv4AndMappedIpv4AreDottedAndIpv6StaysIpv6) {
    namespace ip = boost::asio::ip;
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},       {"255.255.255.255", "255.255.255.255"},
        {"::ffff:10.1.2.3", "10.1.2.3"},  {"::1", "::1"},
        {"2001:db8::42", "2001:db8::42"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(address_text(ip::make_address(in)), out) << in;
    }
}

TEST(HttpDate, IsAnImfFixdate) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HostWithoutPort, StripsPortAndBrackets) {
    EXPECT_EQ(host_without_port("example.test:8080"), "example.test");
    EXPECT_EQ(host_without_port("example.test"), "example.test");
    EXPECT_EQ(host_without_port("[::1]:8080"), "::1");
    EXPECT_EQ(host_without_port("[::1]"), "::1");
    EXPECT_EQ(host_without_port(""), "");
}

}  // namespace
}  // namespace vexu::host
