// Turns what a module handed the host (status line, header text, written bytes)
// into the parts of a well-formed HTTP response. Pure functions: no I/O, no clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexu::extension_host {

class answer_block;

struct header_field {
    std::string name;
    std::string value;
    bool operator==(const header_field&) const = default;
};

// Everything a module produced for one request.
struct module_output {
    bool header_sent = false;  // HSE_REQ_SEND_RESPONSE_HEADER was called
    std::string status_line;   // its status text, e.g. "200 OK"
    std::string header_text;   // its header text (may be empty)
    std::string written;       // the bytes of every WriteClient, in order
    // The body's last part, handed over by the module: its bytes follow written.
    std::shared_ptr<const answer_block> handed_over;
    std::uint32_t status_hint = 0;  // dwHttpStatusCode, used when no status line came
};

// Why a response is the host's own 500 instead of the module's.
enum class assembly_fault {
    none,
    no_output,        // neither a header request nor any written byte
    bad_status_line,  // the status line is not "DDD reason"
    status_refused,   // a Status field of the header text names a status outside 200-599
};

struct assembled_response {
    unsigned status = 500;
    std::string reason;
    std::vector<header_field> fields;  // without Content-Length, Date, Server, Connection
    // The body: these bytes, then those of the block when there is one; sent as
    // they are, without joining them.
    std::string body;
    std::shared_ptr<const answer_block> body_block;
    std::size_t body_size() const;
    assembly_fault fault = assembly_fault::none;
    // What the host dropped or refused in the module's output, one line each, for
    // the host's log.
    std::vector<std::string> notes;
};

struct status_line {
    unsigned code = 0;
    std::string reason;  // may be empty
};

// "DDD reason" with a final status 200..599 and a reason free of control characters.
std::optional<status_line> parse_status_line(std::string_view text);

// The longest header line passed on; clients refuse longer ones.
inline constexpr std::size_t max_field_line = 8190;

// One line of a header block (without its line end): a token name, ':', and a
// value without CR, LF, NUL or other control characters, at most max_field_line
// bytes in all; the value is trimmed.
std::optional<header_field> parse_field_line(std::string_view line);

// Fields the host sets itself or that belong to one connection only.
bool is_host_owned_field(std::string_view name);

// The valid, module-owned fields of a header block; every other line is dropped.
std::vector<header_field> sanitise_header_block(std::string_view block);

// Where the header block of a module's output ends: the offset of its first empty
// line (CRLF or LF alone) and the offset of the body after it; nullopt if none.
struct block_split {
    std::size_t header_end;
    std::size_t body_begin;
};
std::optional<block_split> find_header_end(std::string_view output);

// Responses with these codes carry no body.
bool status_allows_body(unsigned status);

// The standard reason phrase, or "Unknown".
std::string_view reason_phrase(unsigned status);

// The status a "Status: DDD reason" field of the header text asks for; nullopt
// when its value does not have that form. The code is not checked for range.
std::optional<status_line> parse_status_field(std::string_view value);

// The response the host sends for the module's output. A module that produced
// nothing, or an unusable status line, gives a 500 page of the host's own, with
// the reason in its fault.
//
// A module that answers 200 may set another status from its header text, as a CGI
// script does: a "Status: DDD reason" field sets it, and a Location field without
// one makes it 302. A Status field is never passed on. One that is not of that form
// is dropped with a note; one outside 200-599 gives the host's 500
// (status_refused). A module that set a status of its own keeps it.
assembled_response assemble_response(module_output output);

// A small HTML page of the host's own for a status it answers by itself.
assembled_response host_error_response(unsigned status);

}  // namespace vexu::extension_host
