/*
 * Checks the rule that limits the ListServer command to chosen client networks, first by calling
 * its functions directly and then through a running host with the real module. One table of
 * requests drives both names_listing and the host over HTTP, so the predicate and the module's own
 * choice of command are held to the same rows. The end-to-end tests configure a section called
 * demo and take that name in an answer's body as the sign that a listing was produced.
 */
#include "host/listing_guard.h"

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/httpd_process.h"
#include "test_modules.h"

namespace vexu::host {
namespace {

// Column: method; URL query; body; whether the module would run ListServer.
struct listing_case {
    const char* method;
    const char* query;
    const char* body;
    bool listing;
};
// In a GET the command counts only as the first query item, bare or as the value of
// MfcISAPICommand, in either letter case: mfcisapicommand=listserver&a=b is a listing,
// a=b&ListServer is not.
const listing_case listing_cases[] = {
    {"GET", "ListServer", "", true},
    {"get", "listserver", "", true},
    {"GET", "ListServer&x", "", true},  // the module refuses the parameter, yet it is the command
    {"GET", "ListServer?", "", true},
    {"GET", "ListServer?x", "", true},
    {"GET", "MfcISAPICommand=ListServer", "", true},
    {"GET", "mfcisapicommand=listserver&a=b", "", true},
    {"GET", "MfcISAPICommand=Nope&ListServer", "", false},
    {"GET", "name=ListServer", "", false},
    {"GET", "ListServers", "", false},
    {"GET", "Copyright", "", false},
    {"GET", "", "", false},
    {"GET", "a=b&ListServer", "", false},
    {"POST", "ListServer", "", true},
    {"POST", "listserver", "a=b", true},
    {"POST", "", "MfcISAPICommand=ListServer", true},
    {"POST", "", "ListServer", false},  // a POST's body names no command in front
    {"POST", "Copyright", "", false},
    {"HEAD", "ListServer", "", false},  // answered 405 by the module
    {"PUT", "ListServer", "", false},
};

TEST(NamesListing, FindsTheCommandAsTheModuleSelectsIt) {
    for (const auto& c : listing_cases) {
        EXPECT_EQ(names_listing(c.method, c.query, c.body), c.listing)
            << c.method << " " << c.query << " " << c.body;
    }
}

TEST(ListingAllowed, OnlyFromTheNetworksGiven) {
    // With no networks given the listing is open to an arbitrary client address.
    EXPECT_TRUE(listing_allowed({}, "203.0.113.5"));
    std::vector<address_range> from = {*parse_address_range("10.0.0.0/8"),
                                       *parse_address_range("::1")};
    EXPECT_TRUE(listing_allowed(from, "10.1.2.3"));
    EXPECT_TRUE(listing_allowed(from, "::1"));
    EXPECT_TRUE(listing_allowed(from, "::ffff:10.1.2.3"));
    // Loopback gets no exception once networks are given, and listing ::1 does not bring in
    // 127.0.0.1.
    EXPECT_FALSE(listing_allowed(from, "127.0.0.1"));
    EXPECT_FALSE(listing_allowed(from, ""));
}

}  // namespace
}  // namespace vexu::host

namespace host_test {
namespace {

TEST(ListingFrom, OtherClientsGet403WithoutTheModule) {
    temp_dir drive;
    drive.write("vexu.ini", "[demo]\nserver=127.0.0.1, 9\n");
    // The option may be repeated and its networks add up. The /32 admits a single loopback
    // address, so one machine can play both the admitted and the refused client.
    host_process host({"--module", real_module_path(), "--drive-c", drive.path(), "--access-log",
                       "off", "--listing-from", "127.0.0.2/32", "--listing-from", "10.0.0.0/8"});
    ASSERT_TRUE(host.started()) << host.error_output();
    const std::string close = "Connection: close\r\n";
    const std::string form = close + "Content-Type: application/x-www-form-urlencoded\r\n";
    // Column: request; client address; status.
    const std::tuple<std::string, const char*, unsigned> cases[] = {
        {request_text("GET", "/vexu.dll?ListServer", close), "127.0.0.1", 403},
        {request_text("POST", "/vexu.dll", form, "MfcISAPICommand=ListServer"), "127.0.0.1", 403},
        {request_text("GET", "/vexu.dll?ListServer", close), "127.0.0.2", 200},
        {request_text("GET", "/vexu.dll?Copyright", close), "127.0.0.1", 200},
    };
    for (const auto& [request, source, status] : cases) {
        auto answer = exchange(host.port(), request, source);
        ASSERT_TRUE(answer) << request;
        EXPECT_EQ(answer->status, status) << request << " from " << source;
        if (status == 403) {
            // A refusal must not reveal the configured server either.
            EXPECT_EQ(answer->body.find("demo"), std::string::npos) << answer->body;
        } else if (request.find("ListServer") != std::string::npos) {
            EXPECT_NE(answer->body.find("demo"), std::string::npos) << answer->body;
        }
    }
    // Also when it follows another request on the connection, which the worker
    // that answered reads itself.
    connection c(host.port());
    for (auto [query, status] : {std::pair{"Copyright", 200u}, {"ListServer", 403u}}) {
        ASSERT_TRUE(c.send(request_text("GET", std::string("/vexu.dll?") + query)));
        auto answer = c.read_reply();
        ASSERT_TRUE(answer) << query;
        EXPECT_EQ(answer->status, status) << query;
    }
}

TEST(ListingFrom, TheHostRecognisesWhatTheModuleLists) {
    temp_dir drive;
    drive.write("vexu.ini", "[demo]\nserver=127.0.0.1, 9\n");
    // No --listing-from is given here, so the host does not refuse listings and the module's own
    // choice shows.
    host_process host(
        {"--module", real_module_path(), "--drive-c", drive.path(), "--access-log", "off"});
    ASSERT_TRUE(host.started()) << host.error_output();
    for (const auto& c : vexu::host::listing_cases) {
        std::string extra = "Connection: close\r\n";
        if (std::string_view(c.method) == "POST") {
            extra += "Content-Type: application/x-www-form-urlencoded\r\n";
        }
        std::string target = "/vexu.dll";
        if (*c.query != 0) {
            target += '?';
            target += c.query;
        }
        auto answer = exchange(host.port(), request_text(c.method, target, extra, c.body));
        ASSERT_TRUE(answer) << c.method << " " << c.query;
        // The listing page names the configured server; no other answer does.
        EXPECT_EQ(answer->body.find("demo") != std::string::npos && answer->status != 400,
                  c.listing && answer->status == 200)
            << c.method << " " << c.query << " " << c.body << ": " << answer->status;
    }
}

}  // namespace
}  // namespace host_test
