#include "host/connection/listing_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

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

// The module reads a query as a C string, and a body up to its first NUL once the
// blanks at the end of what came are trimmed.
TEST(NamesListing, TextsEndAtTheirFirstNul) {
    using namespace std::string_view_literals;
    EXPECT_TRUE(names_listing("GET", "ListServer \0x"sv, ""));
    EXPECT_FALSE(names_listing("GET", "List\0Server"sv, ""));
    EXPECT_TRUE(names_listing("POST", "ListServer\0x"sv, ""));
    EXPECT_TRUE(names_listing("POST", "", "MfcISAPICommand=ListServer\0x"sv));
    EXPECT_TRUE(names_listing("POST", "", "MfcISAPICommand=ListServer\0 "sv));
    EXPECT_FALSE(names_listing("POST", "", "MfcISAPICommand=ListServer \0x"sv));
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

namespace host_test {
namespace {

// How a POST body reaches the host.
enum class delivery { whole, split, chunked };

std::string posted(std::string_view body, delivery how) {
    const std::string head =
        "POST /vexu.dll HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n";
    if (how != delivery::chunked) {
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               std::string(body);
    }
    std::string text = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 5) {
        const std::string_view piece = body.substr(at, 5);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        text += size + std::string(piece) + "\r\n";
    }
    return text + "0\r\n\r\n";
}

std::optional<reply> post(std::uint16_t port, std::string_view body, delivery how) {
    const std::string request = posted(body, how);
    connection c(port);
    if (how == delivery::split) {
        // The body's first half, then the rest in a read of its own.
        const std::size_t cut = request.size() - (body.size() + 1) / 2;
        if (!c.send(request.substr(0, cut))) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!c.send(request.substr(cut))) {
            return std::nullopt;
        }
    } else if (!c.send(request)) {
        return std::nullopt;
    }
    return c.read_reply();
}

// Bodies around the explicit command: a NUL at every position of it, with and
// without bytes after; the blanks the module trims; percent forms.
std::vector<std::string> command_bodies() {
    const std::string command = "MfcISAPICommand=ListServer";
    std::vector<std::string> bodies = {command, command + " \r\n"};
    for (std::size_t at = 0; at <= command.size(); ++at) {
        for (std::string_view after : {"", "x", "&a=b", " ", "\0\0"}) {
            bodies.push_back(command.substr(0, at) + std::string(1, '\0') + command.substr(at) +
                             std::string(after));
        }
    }
    for (const char* other :
         {"MfcISAPICommand=ListServer%00", "MfcISAPICommand=ListServer%00&a=b",
          "MfcISAPICommand%3DListServer", "MfcISAPICommand=List%53erver",
          "%4DfcISAPICommand=ListServer", "MfcISAPICommand=ListServer%20", "name=demo"}) {
        bodies.push_back(other);
    }
    bodies.push_back(std::string("MfcISAPICommand=ListServer \0", 28));
    bodies.push_back(std::string("MfcISAPICommand=ListServer\0 ", 28));
    return bodies;
}

std::string shown(std::string_view body) {
    std::string out;
    for (char ch : body) {
        out += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    }
    return out;
}

// The guard refuses exactly the bodies the module would list, however they arrive.
// (A body that names the command with parameters is refused too, though the module
// answers it with an error: NamesListing above.)
TEST(ListingFrom, TheGuardReadsThePostedCommandAsTheModuleDoes) {
    temp_dir drive;
    drive.write("vexu.ini", "[demo]\nserver=127.0.0.1, 9\n");
    const std::vector<std::string> common = {"--module",   real_module_path(), "--drive-c",
                                             drive.path(), "--access-log",     "off"};
    host_process open_host(common);
    std::vector<std::string> guarded_options = common;
    guarded_options.insert(guarded_options.end(), {"--listing-from", "10.0.0.0/8"});
    host_process guarded(guarded_options);
    ASSERT_TRUE(open_host.started()) << open_host.error_output();
    ASSERT_TRUE(guarded.started()) << guarded.error_output();
    std::size_t listed = 0;
    for (const std::string& body : command_bodies()) {
        const auto unguarded = post(open_host.port(), body, delivery::whole);
        ASSERT_TRUE(unguarded) << shown(body);
        // The listing page names the configured server; no other answer does.
        const bool module_lists =
            unguarded->status == 200 && unguarded->body.find("demo") != std::string::npos;
        listed += module_lists ? 1 : 0;
        for (delivery how : {delivery::whole, delivery::split, delivery::chunked}) {
            auto answer = post(guarded.port(), body, how);
            ASSERT_TRUE(answer) << shown(body);
            EXPECT_EQ(answer->body.find("demo"), std::string::npos)
                << "listed: " << shown(body) << " (" << static_cast<int>(how) << ")";
            EXPECT_EQ(answer->status == 403, module_lists)
                << shown(body) << " (" << static_cast<int>(how) << "): " << answer->status;
        }
    }
    // The table holds bodies the module lists: at least the command with a NUL after
    // it and each kind of tail.
    EXPECT_GE(listed, 5u);
}

}  // namespace
}  // namespace host_test
