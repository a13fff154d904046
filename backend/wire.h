// The backend's side of the gateway's wire protocol: integers, records, the request
// payload, and blocking descriptor I/O for them.
//
// One TCP connection per request. The backend sends its pending count (int32); a
// gateway that finds it too high closes the connection. Otherwise the gateway sends
// the payload length N (int32) and N payload bytes, and the backend answers with
// records: text (10, uint32 length, bytes), binary (11, uint32 length, bytes) and
// end (8). Every integer is 4 bytes, little-endian. The first text bytes of the
// answer (up to 512) become the response's header text, the rest its body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexu::backend {

inline constexpr std::uint32_t record_end = 8;
inline constexpr std::uint32_t record_text = 10;
inline constexpr std::uint32_t record_binary = 11;

// A backend need not take any request the gateway could build; this one refuses
// payloads beyond 16 MiB (and negative lengths).
inline constexpr std::int32_t max_payload_length = 16 * 1024 * 1024;
// The gateway passes at most 15 characters of the client's address.
inline constexpr std::size_t max_address_length = 15;

void append_u32(std::string& out, std::uint32_t value);
void append_i32(std::string& out, std::int32_t value);
std::uint32_t load_u32(const void* data);
std::int32_t load_i32(const void* data);

std::string text_record(std::string_view data);
std::string binary_record(std::string_view data);
std::string end_record();
// The code and length in front of a text or binary record's data: with the data
// written from where it lies (write_all of parts), a large answer needs no copy.
std::array<char, 8> record_head(std::uint32_t code, std::uint32_t length);

struct form_field {
    std::string name;
    std::string value;
    bool operator==(const form_field&) const = default;
};

// One forwarded request, taken apart.
struct request {
    std::string server;              // the value of the query's leading name= field
    std::vector<form_field> fields;  // the fields after it, in order
    std::string client_address;      // as the host reported it, at most 15 characters
    std::string query;               // the whole decoded form text, '&' and '=' intact
};

// Takes a payload apart. Its layout, from the front:
//   further fields  name NUL value NUL ... (a trailing '&' adds one empty name; nothing
//                   at all when the query ends with the server name)
//   "CGIIP" NUL  address NUL  "CGIStr" NUL  query  (18 - address length) NULs
// The query holds no NUL and is never empty, so the payload is read from its end;
// field names or values such as "CGIIP" do not confuse it. The further fields must
// be exactly the query's fields after the server name. False, with the reason in
// error, for anything else; any bytes are safe to pass.
bool parse_payload(std::string_view payload, request& out, std::string& error);

// The payload a gateway sends for the decoded query text from client_address;
// nullopt when the gateway would not forward that text (it does not begin with
// name=, is not a well-formed list of name=value pairs, holds a NUL) or the address
// is too long.
std::optional<std::string> build_payload(std::string_view query, std::string_view client_address);

enum class io_status {
    ok,
    closed,   // the peer closed the connection
    failed,   // a socket error, a time-out set on the socket included
    refused,  // a request length this backend does not take
};

// A request as it arrives, in pieces of any size: the length field, then the
// payload. A length below 0 or above max_payload_length refuses the request.
class request_reader {
  public:
    enum class state { reading, complete, refused };

    state current() const { return state_; }
    // Where the next bytes of the request go: exactly the part still missing of
    // the length field or of the payload (empty once reading is over).
    std::span<char> space();
    // After `size` bytes (at most space().size()) landed in space().
    state advance(std::size_t size);
    // Copies as much of `bytes` as the request still takes; the count taken.
    std::size_t feed(std::string_view bytes);

    // The whole payload once complete.
    std::string& payload() { return payload_; }

  private:
    state state_ = state::reading;
    bool have_length_ = false;
    char length_field_[4] = {};
    std::size_t filled_ = 0;  // of the length field, then of the payload
    std::string payload_;
};

// Blocking socket I/O, restarted after signals; sends never raise SIGPIPE.
io_status write_all(int fd, std::string_view data);
// The parts one after the other, gathered into as few sends as the socket takes.
io_status write_all(int fd, std::span<const std::string_view> parts);
io_status read_exact(int fd, void* data, std::size_t size);
// Reads the length field and the payload.
io_status read_request(int fd, std::string& payload);

}  // namespace vexu::backend
