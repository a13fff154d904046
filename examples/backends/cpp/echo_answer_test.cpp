// A backend's unit test on the C++ library: the answer function gets a payload as
// the gateway builds it (build_payload), and the records it returns are checked.
// No server, no gateway. Exits 0 when every check holds.

#include <vexu/backend/wire.h>

#include <cstdio>
#include <string>
#include <vector>

#include "echo_answer.h"

namespace vb = vexu::backend;

namespace {

int failures = 0;

void check(bool holds, const char* what) {
    if (!holds) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

// The text of each record up to the end record; empty when the answer is not
// records ending with the end record.
std::vector<std::string> records(const std::string& answer) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 4 <= answer.size()) {
        const std::uint32_t code = vb::load_u32(answer.data() + at);
        at += 4;
        if (code == vb::record_end) {
            return at == answer.size() ? out : std::vector<std::string>{};
        }
        if (at + 4 > answer.size()) {
            break;
        }
        const std::uint32_t length = vb::load_u32(answer.data() + at);
        at += 4;
        if (code != vb::record_text || at + length > answer.size()) {
            break;
        }
        out.emplace_back(answer, at, length);
        at += length;
    }
    return {};
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

int main() {
    auto payload = vb::build_payload("name=demo&who=<Ann>&CGIIP=10.9.9.9", "192.0.2.7");
    check(payload.has_value(), "the gateway forwards the form");
    auto answer = records(echo_answer(vb::io_status::ok, *payload));
    check(answer.size() == 2, "header text and page, then the end record");
    if (answer.size() == 2) {
        check(answer[0] == "Content-Type: text/html; charset=utf-8\r\n",
              "the header text alone first");
        check(holds(answer[1], "<p>Client address: 192.0.2.7</p>"), "the real client address");
        check(holds(answer[1], "<tr><td>who</td><td>&lt;Ann&gt;</td></tr>"), "fields escaped");
        check(holds(answer[1], "<tr><td>CGIIP</td><td>10.9.9.9</td></tr>"),
              "a forged address field is a field");
    }
    auto refused = records(echo_answer(vb::io_status::refused, ""));
    check(refused.size() == 2 && holds(refused[1], "Bad request: request length out of range"),
          "a length out of range gets the error page");
    auto garbled = records(echo_answer(vb::io_status::ok, std::string("name=x\0\0", 8)));
    check(garbled.size() == 2 && holds(garbled[1], "Bad request: no CGIStr marker"),
          "a payload no gateway sends gets the error page with the reason");
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
