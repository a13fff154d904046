#include "host/connection/request_intake.h"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>

namespace vexu::host {
namespace {

namespace http = boost::beast::http;

struct intake_case {
    const char* method;
    const char* target;
    bool serves_files;
    // What the intake comes to: a host answer's status, "file PATH" or "call PATH_INFO".
    const char* expected;
};

std::string shown(const request_intake& intake) {
    if (auto* answer = std::get_if<host_answer>(&intake)) {
        return std::to_string(answer->status) +
               (answer->allow.empty() ? "" : " allow " + std::string(answer->allow));
    }
    if (auto* file = std::get_if<static_file>(&intake)) {
        return "file " + file->path;
    }
    const auto& call = std::get<extension_request>(intake);
    return "call " + call.path_info.value_or("-") + " ?" + call.target.query;
}

// Every request is one of three: the host's own answer, a file, a module call.
TEST(RequestIntake, EachRequestIsRefusedServedAsAFileOrCalled) {
    const intake_case cases[] = {
        {"GET", "/vexu.dll?a=1", true, "call - ?a=1"},
        {"POST", "/vexu.dll/more/path", false, "call /more/path ?"},
        {"GET", "/index.html", true, "file /index.html"},
        {"HEAD", "/a/../b.txt", true, "file /b.txt"},
        {"GET", "/index.html", false, "404"},
        {"GET", "/../etc/passwd", true, "404"},
        {"GET", "/../vexu.dll", true, "404"},
        {"POST", "/index.html", true, "405 allow GET, HEAD"},
        {"DELETE", "/vexu.dll", true, "call - ?"},
        {"GET", "vexu.dll", true, "400"},
        {"OPTIONS", "*", false, "204 allow GET, HEAD, POST, OPTIONS"},
    };
    for (const auto& c : cases) {
        request_header request;
        request.method_string(c.method);
        request.target(c.target);
        request.version(11);
        request.set(http::field::host, "example.test");
        EXPECT_EQ(
            shown(take_in(request, find_host_fields(request), false, "/vexu.dll", c.serves_files)),
            c.expected)
            << c.method << " " << c.target;
    }
}

// The header's own faults come first, before the target is looked at.
TEST(RequestIntake, AFaultyHeaderIsRefusedBeforeRouting) {
    request_header request;
    request.method(http::verb::get);
    request.target("/vexu.dll");
    request.version(11);  // HTTP/1.1 without a Host field
    EXPECT_EQ(shown(take_in(request, find_host_fields(request), false, "/vexu.dll", false)), "400");
    request.set(http::field::host, "example.test");
    request.set(http::field::expect, "something-else");
    EXPECT_EQ(shown(take_in(request, find_host_fields(request), false, "/vexu.dll", false)), "417");
}

}  // namespace
}  // namespace vexu::host
