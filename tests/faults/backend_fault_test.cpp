// Backends that misbehave, met through vexu-httpd and the real module: answers
// cut at every byte, records that never end, drips past the deadline and codes
// out of the protocol. Every case checks the client's answer and the busy log.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend/scripted_backend.h"
#include "backend/unaccepting_listener.h"
#include "backend/wire.h"
#include "fault_fixture.h"

namespace fault_test {
namespace {

using vexu::backend::script;
using vexu::backend::scripted_backend;
using namespace std::chrono_literals;

constexpr const char* kMessage = "east is busy";

std::string le32(std::uint32_t value) {
    std::string out;
    vexu::backend::append_u32(out, value);
    return out;
}

// A host whose one server, east, is the given backend.
struct east_gateway {
    east_gateway(const scripted_backend& backend, int timeout, int max_pending = 10)
        : host(section("east", backend.port(), timeout, max_pending, kMessage)) {}
    std::optional<reply> forward(std::string_view query = "name=east&k=v") {
        if (!conn) {
            conn.emplace(host.port());
        }
        if (!conn->send(forward_request(query))) {
            return std::nullopt;
        }
        auto answer = conn->read_reply();
        if (!answer || !answer->keep_alive) {
            conn.reset();
        }
        return answer;
    }
    gateway_host host;
    std::optional<connection> conn;
};

// The stream a well-behaved backend sends after the request: a header record, a
// body text record, a binary record and the end.
const std::string kHeader = "Content-Type: text/plain\r\nX-Relayed: yes\r\n";
const std::string kAnswer = vexu::backend::text_record(kHeader) +
                            vexu::backend::text_record("relayed body text") +
                            vexu::backend::binary_record("bin\x01") + vexu::backend::end_record();

// The backend's side cut after byte n of everything it sends (the pending count,
// then the answer): each cut is a transport failure answered with the page alone,
// and only the whole stream is relayed.
TEST(BackendFaults, AnAnswerCutAtAnyByteIsAFailurePageAndOneBusyLine) {
    const std::string pending = le32(0);
    const std::size_t whole = pending.size() + kAnswer.size();
    scripted_backend backend([&](std::size_t n) {
        script s;
        s.send(pending.substr(0, std::min(n, pending.size())));
        if (n >= pending.size()) {
            s.read_request().send(kAnswer.substr(0, n - pending.size()));
        }
        return s.close();
    });
    east_gateway gateway(backend, 5);
    ASSERT_TRUE(gateway.host.served.host->started());

    for (std::size_t n = 0; n < whole; ++n) {
        auto answer = gateway.forward();
        EXPECT_TRUE(is_failure_page(answer, kMessage)) << "cut after byte " << n;
        EXPECT_EQ(busy_numbers(gateway.host.drive()).size(), n + 1) << "cut after byte " << n;
    }
    auto answer = gateway.forward();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->field("X-Relayed"), "yes");
    EXPECT_EQ(answer->body, "relayed body textbin\x01");
    EXPECT_EQ(busy_numbers(gateway.host.drive()), one_to(static_cast<long>(whole)));
    EXPECT_EQ(backend.connection_count(), whole + 1);
}

TEST(BackendFaults, ATextRecordClosedAfter10Of100Bytes) {
    scripted_backend backend(script()
                                 .pending(0)
                                 .read_request()
                                 .text(kHeader)
                                 .send(le32(vexu::backend::record_text) + le32(100) + "0123456789")
                                 .close());
    east_gateway gateway(backend, 5);
    auto answer = gateway.forward();
    ASSERT_TRUE(is_failure_page(answer, kMessage));
    EXPECT_EQ(answer->count("X-Relayed"), 0u);
    EXPECT_EQ(answer->body.find("0123456789"), std::string::npos);
    EXPECT_EQ(busy_numbers(gateway.host.drive()), one_to(1));
    // The connection and the host carry on.
    EXPECT_TRUE(is_failure_page(gateway.forward(), kMessage));
    EXPECT_EQ(busy_numbers(gateway.host.drive()), one_to(2));
}

// The backend's view of its one connection once its script has ended.
vexu::backend::connection_log only_connection(const scripted_backend& backend) {
    EXPECT_TRUE(backend.wait_finished(1, host_test::wait_bound));
    auto logs = backend.connections();
    EXPECT_EQ(logs.size(), 1u);
    return logs.empty() ? vexu::backend::connection_log{} : logs.front();
}

// The gateway went away while the backend's script still had steps to play.
bool cut_short(const vexu::backend::connection_log& log) {
    return log.send_failed || log.peer_closed;
}

// A backend that drips its bytes one at a time: the exchange has one deadline,
// whatever the backend manages to send before it. The drips outlast the deadline
// many times over, so that the gateway's close reaches the backend while it is
// still dripping.
TEST(BackendFaults, ADrippingBackendIsCutOffAtTheDeadline) {
    constexpr int timeout = 2;
    struct drip_case {
        const char* name;
        script steps;
    };
    const std::string slow_record = vexu::backend::text_record(std::string(40, 't'));
    // Forty one-byte records: every single read is done well within the
    // deadline, the answer as a whole is not.
    std::string small_records;
    for (int i = 0; i < 40; ++i) {
        small_records += vexu::backend::binary_record("s");
    }
    small_records += vexu::backend::end_record();
    drip_case cases[] = {
        {"pending count, one byte a second",
         script().drip(le32(0), 1000ms).read_request().drip(slow_record, 1000ms)},
        {"a long record, one byte every half second",
         script().pending(0).read_request().text(kHeader).drip(slow_record + le32(8), 500ms)},
        {"small records, one byte every 100 ms",
         script().pending(0).read_request().text(kHeader).drip(small_records, 100ms)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_backend backend(c.steps);
        east_gateway gateway(backend, timeout);
        auto answer = gateway.forward();
        ASSERT_TRUE(is_failure_page(answer, kMessage));
        EXPECT_EQ(answer->count("X-Relayed"), 0u);
        EXPECT_EQ(busy_numbers(gateway.host.drive()), one_to(1));
        // A gateway that gave each read its own deadline would take the whole drip.
        EXPECT_TRUE(cut_short(only_connection(backend))) << "the drip ran to its end";
    }
}

// The same drip inside a deadline it cannot pass: the gateway waits for bytes
// that are still on their way and relays the whole answer.
TEST(BackendFaults, ADripWithinTheDeadlineIsRelayed) {
    scripted_backend backend(script()
                                 .drip(le32(0), 20ms)
                                 .read_request()
                                 .drip(vexu::backend::text_record(kHeader), 5ms)
                                 .drip(vexu::backend::text_record("slow") + le32(8), 20ms));
    east_gateway gateway(backend, 60);
    auto answer = gateway.forward();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->field("X-Relayed"), "yes");
    EXPECT_EQ(answer->body, "slow");
    EXPECT_TRUE(busy_numbers(gateway.host.drive()).empty());
}

// A backend that listens but never accepts (its backlog full): the connect is
// part of the exchange and ends at its deadline, where the socket layer alone
// would retry for minutes, past the client's wait.
TEST(BackendFaults, ABackendThatNeverAcceptsFailsAtTheDeadline) {
    constexpr int timeout = 2;
    vexu::backend::unaccepting_listener listener;
    gateway_host host(section("east", listener.port(), timeout, 10, kMessage));
    ASSERT_TRUE(host.served.host->started());
    connection conn(host.port());
    ASSERT_TRUE(conn.send(forward_request("name=east&k=v")));
    EXPECT_TRUE(is_failure_page(conn.read_reply(), kMessage));
    EXPECT_EQ(busy_numbers(host.drive()), one_to(1));
}

// A backend that sends flat out: records that declare nearly 4 GiB each and whose
// bytes keep coming faster than the gateway takes them. Past the deadline data is
// always waiting, and the exchange still ends there. The bytes are NULs, so that
// the text relayed is empty and memory stays flat. Loopback moves 4 GiB in about a
// second, so there are eight such records: more than any deadline here can see.
TEST(BackendFaults, ABackendSendingFlatOutIsCutOffAtTheDeadline) {
    constexpr int timeout = 2;
    constexpr std::size_t MiB = 1024 * 1024;
    script flat_out;
    flat_out.pending(0).read_request();
    for (int record = 0; record < 8; ++record) {
        flat_out.send(le32(vexu::backend::record_text) + le32(0xFFFFFFF0u)).flood(0xFFFFFFF0u);
    }
    scripted_backend backend(flat_out);
    east_gateway gateway(backend, timeout);
    auto answer = gateway.forward();
    EXPECT_TRUE(is_failure_page(answer, kMessage));
    EXPECT_EQ(busy_numbers(gateway.host.drive()), one_to(1));
    // The close came while the flood went on: a gateway that reads on while data
    // is waiting takes all 32 GiB. And the gateway took the data until then: the
    // socket buffers alone hold a few MiB of it.
    auto seen = only_connection(backend);
    EXPECT_TRUE(cut_short(seen)) << "the flood ran to its end";
    EXPECT_GT(seen.sent, 64 * MiB) << "the gateway gave up before it read on";
}

// A record that declares nearly 4 GiB and then ends: the gateway keeps reading
// until the backend has gone, then fails; the host lives on.
TEST(BackendFaults, ARecordOf0xFFFFFFF0BytesThenClose) {
    struct huge_case {
        std::uint32_t code;
        std::uint32_t length;
        std::size_t sent;
    };
    const huge_case cases[] = {
        {vexu::backend::record_text, 0xFFFFFFF0u, 0},
        {vexu::backend::record_text, 0xFFFFFFF0u, 1000},
        {vexu::backend::record_binary, 0xFFFFFFF0u, 1000},
        {vexu::backend::record_binary, 0xFFFFFFF0u, 1 << 20},
        {vexu::backend::record_text, 0xFFFFFFFFu, 513},
        {vexu::backend::record_binary, 0x80000000u, 512},
    };
    constexpr std::size_t count = sizeof cases / sizeof cases[0];
    scripted_backend backend([&](std::size_t i) {
        if (i >= count) {
            return script().pending(0).read_request().text("X-After: fine\r\n").end();
        }
        // Bytes that cannot pass for a header field, so that nothing relayed in the
        // header block turns into one.
        std::string data(cases[i].sent, ' ');
        return script()
            .pending(0)
            .read_request()
            .send(le32(cases[i].code) + le32(cases[i].length) + data)
            .close();
    });
    east_gateway gateway(backend, 5);
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("code " + std::to_string(cases[i].code) + ", length " +
                     std::to_string(cases[i].length) + ", sent " + std::to_string(cases[i].sent));
        EXPECT_TRUE(is_failure_page(gateway.forward(), kMessage));
        EXPECT_EQ(busy_numbers(gateway.host.drive()).size(), i + 1);
    }
    auto after = gateway.forward();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200u);
    EXPECT_EQ(after->field("X-After"), "fine");
    EXPECT_EQ(busy_numbers(gateway.host.drive()), one_to(count));
    EXPECT_TRUE(gateway.host.served.host->stop());
}

// Answers outside the protocol. Every one gets a complete HTTP response; the
// status and the busy log say how the gateway took it.
TEST(BackendFaults, GarbageFromTheBackendGetsACompleteAnswer) {
    constexpr int timeout = 2;
    constexpr int max_pending = 10;
    enum class outcome { relayed, busy, failure };
    struct garbage_case {
        std::string name;
        script steps;
        outcome expected;
        std::string body;  // relayed: the body; busy: the message
    };
    auto accepted = [] { return script().pending(0).read_request(); };
    const std::string word = le32(0xDEADBEEF);
    std::vector<garbage_case> cases;
    cases.push_back({"code 9 and the extra word", accepted().send_i32(9).send(word).hold(),
                     outcome::relayed, ""});
    cases.push_back({"code 9, then close", accepted().send_i32(9).close(), outcome::failure, ""});
    cases.push_back({"code 9, then silence", accepted().send_i32(9).hold(), outcome::failure, ""});
    cases.push_back({"code 9 after text",
                     accepted().text(kHeader).text("kept").send_i32(9).send(word).hold(),
                     outcome::relayed, "kept"});
    cases.push_back({"records after code 9 are not read",
                     accepted().text(kHeader).send_i32(9).send(word).text("ignored").end().hold(),
                     outcome::relayed, ""});
    cases.push_back({"code 0", accepted().send_i32(0).send(word).hold(), outcome::relayed, ""});
    cases.push_back({"code -1", accepted().send_i32(-1).send(word).hold(), outcome::relayed, ""});
    cases.push_back({"code 0x7FFFFFFF", accepted().send_i32(0x7FFFFFFF).send(word).hold(),
                     outcome::relayed, ""});
    cases.push_back({"code 12 after binary",
                     accepted().text(kHeader).binary("bin").send_i32(12).send(word).hold(),
                     outcome::relayed, "bin"});
    // Codes drawn at random (fixed seed), each followed by the word the gateway
    // reads and ignores.
    std::mt19937 draw(20240229);
    for (int i = 0; i < 6; ++i) {
        std::uint32_t code = draw();
        if (code == vexu::backend::record_end || code == vexu::backend::record_text ||
            code == vexu::backend::record_binary) {
            continue;
        }
        cases.push_back({"random code " + std::to_string(code),
                         accepted().send(le32(code) + word).hold(), outcome::relayed, ""});
    }
    cases.push_back(
        {"a length that never comes", accepted().send_i32(10).hold(), outcome::failure, ""});
    cases.push_back({"a length cut short", accepted().send_i32(11).send("\x05\x00").close(),
                     outcome::failure, ""});
    cases.push_back({"empty binary then end", accepted().binary("").end(), outcome::relayed, ""});
    cases.push_back({"negative pending count",
                     script().pending(-5).read_request().text(kHeader).text("ok").end(),
                     outcome::relayed, "ok"});
    cases.push_back({"most negative pending count",
                     script().pending(INT32_MIN).read_request().text(kHeader).text("ok").end(),
                     outcome::relayed, "ok"});
    cases.push_back(
        {"huge pending count", script().pending(INT32_MAX).hold(), outcome::busy, kMessage});
    cases.push_back({"pending count 0x80000001 read as signed",
                     script().send(le32(0x80000001u)).read_request().text(kHeader).end(),
                     outcome::relayed, ""});
    cases.push_back({"half a pending count, then close", script().send("\x01\x00").close(),
                     outcome::failure, ""});
    cases.push_back({"nothing but close", script().close(), outcome::failure, ""});
    cases.push_back({"reset instead of an answer", accepted().reset(), outcome::failure, ""});
    cases.push_back({"reset mid-record",
                     accepted().text(kHeader).send(le32(10) + le32(50) + "abc").reset(),
                     outcome::failure, ""});

    std::vector<script> scripts;
    for (const auto& c : cases) {
        scripts.push_back(c.steps);
    }
    scripted_backend backend(
        [&](std::size_t i) { return i < scripts.size() ? scripts[i] : script().close(); });
    east_gateway gateway(backend, timeout, max_pending);
    std::size_t busy_lines = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto answer = gateway.forward();
        ASSERT_TRUE(answer) << "no complete response";
        switch (c.expected) {
            case outcome::relayed:
                EXPECT_EQ(answer->status, 200u);
                EXPECT_EQ(answer->body, c.body);
                break;
            case outcome::busy:
                EXPECT_EQ(answer->status, 503u);
                EXPECT_EQ(answer->body, c.body);
                ++busy_lines;
                break;
            case outcome::failure:
                EXPECT_TRUE(is_failure_page(answer, kMessage));
                EXPECT_EQ(answer->count("X-Relayed"), 0u);
                ++busy_lines;
                break;
        }
        EXPECT_EQ(busy_numbers(gateway.host.drive()), one_to(static_cast<long>(busy_lines)));
        EXPECT_EQ(backend.connection_count(), i + 1);
    }
    EXPECT_TRUE(gateway.host.served.host->stop());
}

}  // namespace
}  // namespace fault_test
