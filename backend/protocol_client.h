// The gateway's side of the wire protocol, for tools that talk to a backend
// directly (the load client, the backend checker): one exchange on a new
// connection, with every way it can end told apart.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexu::backend {

struct answer_record {
    std::uint32_t code = 0;
    std::uint32_t length = 0;  // as declared
    std::string data;          // the bytes kept of it (all, unless keep_data is off)
};

// Where an exchange stopped.
enum class exchange_end {
    end_record,      // the answer ended with the end record
    unknown_code,    // a code other than end, text and binary (and the word after it came)
    connect_failed,  // no connection
    no_pending,      // closed or failed before the whole pending count came
    busy_close,      // the client left after the pending count, as told to
    send_failed,     // the request could not be sent
    closed,          // closed between records, before the end record
    short_record,    // closed inside a record: in its length or its data
    timed_out,       // the deadline (or a socket time limit) passed
    failed,          // another socket error
    too_many,        // more records than any answer needs (2^24)
};

const char* describe(exchange_end end);

struct exchange_options {
    // Each socket operation waits at most this long (whole seconds, at least 1).
    long operation_seconds = 10;
    // When set, the whole exchange from the connect must end by then.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Close right after reading the pending count, as a gateway that finds the
    // backend busy does.
    bool leave_after_pending = false;
    // Keep the records and their bytes (off: only count the bytes).
    bool keep_data = true;
    // A slow reader: take record data in pieces of this size with a pause after
    // each (0: as fast as it comes).
    std::size_t piece = 64 * 1024;
    std::chrono::milliseconds pause{0};
};

struct exchange_result {
    exchange_end end = exchange_end::connect_failed;
    std::optional<std::int32_t> pending;
    std::vector<answer_record> records;    // complete records, up to the end or the fault
    std::optional<std::uint32_t> unknown;  // the code that ended it, for unknown_code
    std::uint64_t bytes_read = 0;
};

// Connects to backend, reads the pending count, sends request (length field and
// payload, as one write), and reads records up to the end record.
exchange_result run_exchange(const sockaddr_in& backend, std::string_view request,
                             const exchange_options& options);

// The length field and payload of a request, as the gateway sends them.
std::string request_bytes(std::string_view payload);

// "ADDR:PORT" (IPv4, port 1 to 65535) as a socket address.
bool parse_endpoint(const std::string& text, sockaddr_in& out);

}  // namespace vexu::backend
