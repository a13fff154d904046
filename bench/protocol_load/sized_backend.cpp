// vexu-sized-backend: a backend whose answer the request shapes, for measuring how
// the gateway's cost grows with the work. Fields of the request:
//   size=BYTES     body bytes after the id line ('x' repeated; default 0)
//   delay_ms=MS    wait this long before answering (default 0)
//   id=TEXT        the body starts with "id=TEXT\n", so a client can match answers
// The answer is one text record (the header) and binary records of at most 64 KiB.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "backend/command_line.h"
#include "backend/server_main.h"
#include "backend/tcp_server.h"
#include "backend/wire.h"
#include "program/address_port.h"
#include "program/help_text.h"
#include "program/stop_signals.h"

namespace {

using vexu::backend::option_value;
using vexu::backend::parse_command_line;
using vexu::backend::parse_long;

namespace wire = vexu::backend;

constexpr std::string_view header_text = "Content-Type: application/octet-stream\r\n";
constexpr std::uint64_t max_size = std::uint64_t(1) << 30;
constexpr std::uint64_t max_delay_ms = 60'000;
// The longest data of one binary record and also the length of the filler block. The block must
// never be shorter than a record: substr would then quietly give fewer bytes than the record head
// announces.
constexpr std::size_t record_size = 64 * 1024;

struct options {
    vexu::program::address_port listen{"127.0.0.1", 0};
    long timeout = 30;
    long max_connections = 1024;
};

// The defaults shown come from a default-built options, so the help follows any change made to
// that struct.
std::string usage_text() {
    const options d;
    using vexu::program::with_default;
    return vexu::program::help_text(
        "usage: vexu-sized-backend [--listen ADDR:PORT] [--timeout SECONDS] "
        "[--max-connections N]\n\n",
        {
            {"--listen ADDR:PORT", with_default("IPv4 address and port; port 0 picks a free port",
                                                vexu::program::to_string(d.listen))},
            {"--timeout SECONDS",
             with_default("drop a connection idle this long", std::to_string(d.timeout))},
            {"--max-connections N",
             with_default("connections served at once", std::to_string(d.max_connections))},
        },
        "\nAnswers each request with size=BYTES body bytes after delay_ms=MS, the body\n"
        "starting with id=TEXT when the request has that field. Prints\n"
        "\"listening on ADDR:PORT\" once ready; stops on SIGINT or SIGTERM.\n");
}

// 0: run, 1: bad arguments, 2: help shown.
int parse_options(int argc, char** argv, options& opts) {
    return parse_command_line(argc, argv, "vexu-sized-backend", usage_text(),
                              [&](std::string_view arg, const char* value) {
                                  bool ok = false;
                                  if (arg == "--listen") {
                                      auto listen = vexu::program::parse_address_port(value);
                                      ok = listen.has_value();
                                      // A value that does not parse leaves the earlier address in
                                      // place; ok is already false, so the argument is reported as
                                      // bad all the same.
                                      opts.listen = listen.value_or(opts.listen);
                                  } else if (arg == "--timeout") {
                                      ok = parse_long(value, 1, 86400, opts.timeout);
                                  } else if (arg == "--max-connections") {
                                      ok = parse_long(value, 1, 100000, opts.max_connections);
                                  } else {
                                      return option_value::unknown;
                                  }
                                  return ok ? option_value::good : option_value::bad;
                              });
}

// Takes the text only when all of it is a decimal number no greater than high. from_chars accepts
// no leading space or plus sign, and stops at the first character that is no digit, so "12a" fails
// on the end check. On failure value keeps what it had.
bool parse_number(std::string_view text, std::uint64_t high, std::uint64_t& value) {
    std::uint64_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

struct shape {
    std::uint64_t size = 0;
    std::uint64_t delay_ms = 0;
    std::string id;
    bool has_id = false;
};

// Fields with other names are passed over, and of repeated fields the last one counts. An empty
// size or delay_ms is an error, not the default. On failure out may already hold the fields read
// before the bad one.
bool read_shape(const wire::request& req, shape& out, std::string& error) {
    for (const auto& field : req.fields) {
        if (field.name == "size" && !parse_number(field.value, max_size, out.size)) {
            error = "size out of range";
            return false;
        }
        if (field.name == "delay_ms" && !parse_number(field.value, max_delay_ms, out.delay_ms)) {
            error = "delay_ms out of range";
            return false;
        }
        if (field.name == "id") {
            out.id = field.value;
            out.has_id = true;
        }
    }
    return true;
}

// Every binary record's data comes from this one block, never copied: an answer
// costs the backend no memory that grows with it, and no page faults.
std::string_view filler() {
    // Built once, on the first call, and only read afterwards, so connections can share it and
    // views of it stay valid while they are served.
    static const std::string block(record_size, 'x');
    return block;
}

// The head, then size bytes in binary records, then the end record, in gathered
// sends of up to this many records each.
constexpr std::size_t records_per_send = 32;

// For size 150000 the records carry 65536, 65536 and 18928 bytes, and one send takes 8 parts: the
// head, three pairs of record head and data, and the end record.
void write_body(int fd, std::string_view head, std::uint64_t size) {
    // The parts only point into this array, so its entries may be overwritten only after write_all
    // has returned.
    std::array<std::array<char, 8>, records_per_send> heads;
    // Room for the fullest send, 66 parts: the head, 32 pairs and the end record. A body of
    // exactly 2 MiB fills it.
    std::array<std::string_view, 2 * records_per_send + 2> parts;
    const std::string end = wire::end_record();
    std::size_t count = 0;
    parts[count++] = head;
    for (std::uint64_t remaining = size;;) {
        for (std::size_t n = 0; n < records_per_send && remaining > 0; ++n) {
            auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, record_size));
            heads[n] = wire::record_head(wire::record_binary, static_cast<std::uint32_t>(piece));
            parts[count++] = std::string_view(heads[n].data(), heads[n].size());
            parts[count++] = filler().substr(0, piece);
            remaining -= piece;
        }
        // Tested after the batch, so the end record travels with the last data, and a size of 0
        // still sends the head and the end record.
        if (remaining == 0) {
            parts[count++] = end;
        }
        if (wire::write_all(fd, std::span(parts.data(), count)) != wire::io_status::ok ||
            remaining == 0) {
            return;
        }
        // Later sends start again at the first part, so the head goes out only once.
        count = 0;
    }
}

// Handles one request: a zero count goes out before the request is read, then either the shaped
// answer or a plain text page with the reason follows.
void serve(wire::connection& conn) {
    int fd = conn.fd();
    std::string greeting;
    wire::append_i32(greeting, 0);
    if (wire::write_all(fd, greeting) != wire::io_status::ok) {
        return;
    }
    std::string payload;
    wire::io_status status = wire::read_request(fd, payload);
    // With the connection closed or broken there is nobody to answer. Any other status but ok goes
    // on to the error page below.
    if (status == wire::io_status::closed || status == wire::io_status::failed) {
        return;
    }

    wire::request req;
    shape answer;
    // This text stands when the status is not ok, because the checks below stop there and neither
    // parser gets to replace it.
    std::string error = "request length out of range";
    if (status != wire::io_status::ok || !wire::parse_payload(payload, req, error) ||
        !read_shape(req, answer, error)) {
        wire::write_all(fd, wire::text_record("Content-Type: text/plain\r\n") +
                                wire::text_record("bad request: " + error + "\n") +
                                wire::end_record());
        return;
    }
    // The cast loses nothing, as read_shape lets through at most 60000.
    if (answer.delay_ms > 0 &&
        !conn.sleep_for(std::chrono::milliseconds(static_cast<long>(answer.delay_ms)))) {
        return;  // stopping
    }

    std::string head = wire::text_record(header_text);
    if (answer.has_id) {
        // The id line is a record of its own and does not count towards size: id=a7 with size=10
        // gives a body of 16 bytes, 6 for the line and its newline, then 10 of filler.
        head += wire::binary_record("id=" + answer.id + "\n");
    }
    write_body(fd, head, answer.size);
}

}  // namespace

int main(int argc, char** argv) {
    options opts;
    int parsed = parse_options(argc, argv, opts);
    if (parsed != 0) {
        // Help that was asked for exits with 0, bad arguments with 2.
        return parsed == 2 ? 0 : 2;
    }

    // Done before the server starts, since a new thread inherits the signal mask of the one that
    // creates it.
    vexu::program::block_stop_signals();
    return vexu::backend::serve_until_signalled(
        "vexu-sized-backend", opts.listen, opts.timeout,
        [](wire::connection& conn) { serve(conn); },
        static_cast<std::size_t>(opts.max_connections));
}
