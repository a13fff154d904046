/*
 * A module's output becomes a response in fixed steps: choose the status, find the empty line that
 * ends the header block, filter the header lines, let a Status or Location field change the
 * status, and only then decide about the body. Header text, written bytes and a handed-over block
 * are treated as one continuous text, so the header block may end in any of them. Large bodies are
 * moved rather than copied where possible. Output that cannot be used is replaced by the host's
 * own 500 page, with a fault that tells why.
 */
#include "extension_host/response_assembly.h"

#include "extension_host/answer_block.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vexu::extension_host {

namespace {

// Each header line of every answer is checked: one look in a table per byte.
constexpr auto tchars = [] {
    // The table is computed at compile time and has an entry for each byte value, so an unsigned
    // char needs no range check.
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool is_tchar(unsigned char c) {
    return tchars[c];
}

// Field values and reason phrases: HTAB, SP, visible characters and obs-text.
bool is_text_char(unsigned char c) {
    // Bytes from 0x80 up pass. CR, LF, NUL and DEL do not, which keeps a value from starting
    // another header line.
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The sizes are compared first because std::equal reads as many characters of b as a has. Only
// ASCII letters are folded, whatever the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

// "404  Not Found " gives 404 and "Not Found"; "404" alone gives an empty reason. The character
// after the digits must be a blank, so "2000" is refused.
std::optional<status_line> parse_status_field(std::string_view value) {
    if (value.size() < 3 || !std::all_of(value.begin(), value.begin() + 3,
                                         [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::string_view rest = value.substr(3);
    if (!rest.empty() && !is_blank(rest.front())) {
        return std::nullopt;
    }
    unsigned code =
        unsigned(value[0] - '0') * 100 + unsigned(value[1] - '0') * 10 + unsigned(value[2] - '0');
    return status_line{code, std::string(trim_blanks(rest))};
}

// Stricter than the Status field it builds on: the code must be a final one, only a space may
// follow it (not a tab), and control characters other than a tab are refused, since the reason
// goes into the response's first line.
std::optional<status_line> parse_status_line(std::string_view text) {
    auto status = parse_status_field(text);
    if (!status || status->code < 200 || status->code > 599 ||
        (text.size() > 3 && text[3] != ' ') || !std::all_of(text.begin(), text.end(), [](char c) {
            return is_text_char(static_cast<unsigned char>(c));
        })) {
        return std::nullopt;
    }
    return status;
}

// The first colon splits the line, so a value may hold more of them, as a URL does. A blank before
// the colon fails the name check, which drops "Name : x" as well as a folded line that begins with
// a blank. The length limit counts the line before trimming.
std::optional<header_field> parse_field_line(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.size() > max_field_line) {
        return std::nullopt;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return is_tchar(static_cast<unsigned char>(c)); }) ||
        !std::all_of(value.begin(), value.end(),
                     [](char c) { return is_text_char(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    return header_field{std::string(name), std::string(trim_blanks(value))};
}

// A name added here is dropped from the header block of a module's answer, in whatever case it is
// written.
bool is_host_owned_field(std::string_view name) {
    static constexpr std::array<std::string_view, 10> owned = {"Content-Length",
                                                               "Transfer-Encoding",
                                                               "Connection",
                                                               "Keep-Alive",
                                                               "Proxy-Connection",
                                                               "Upgrade",
                                                               "TE",
                                                               "Trailer",
                                                               "Date",
                                                               "Server"};
    return std::any_of(owned.begin(), owned.end(),
                       [name](std::string_view o) { return equals_ignoring_case(o, name); });
}

// Lines end at LF, with one CR before it removed; a CR elsewhere makes parse_field_line drop the
// line. The last line needs no line end. Order and repeated names are kept, so several Set-Cookie
// fields survive.
std::vector<header_field> sanitise_header_block(std::string_view block) {
    std::vector<header_field> fields;
    while (!block.empty()) {
        auto end = block.find('\n');
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        auto field = parse_field_line(line);
        if (field && !is_host_owned_field(field->name)) {
            fields.push_back(std::move(*field));
        }
    }
    return fields;
}

namespace {

// The module's header text and what it wrote, read as one text without joining
// them: the written bytes can be most of a large answer.
class joined_text {
  public:
    // Only views are kept: an object of this class must not be used after either string has
    // changed.
    joined_text(std::string_view first, std::string_view second) : first_(first), second_(second) {}

    std::size_t size() const { return first_.size() + second_.size(); }
    char operator[](std::size_t pos) const {
        return pos < first_.size() ? first_[pos] : second_[pos - first_.size()];
    }
    // Positions count through both texts. With "A: 1\r" and "\n\r\nhi", the first LF is at 0 in
    // the second text and is reported as 5.
    std::size_t find(char c, std::size_t pos) const {
        if (pos < first_.size()) {
            auto found = first_.find(c, pos);
            if (found != std::string_view::npos) {
                return found;
            }
            // The first text is used up, so the search in the second starts at its first byte.
            pos = first_.size();
        }
        auto found = second_.find(c, pos - first_.size());
        return found == std::string_view::npos ? found : found + first_.size();
    }

  private:
    std::string_view first_;
    std::string_view second_;
};

// Text needs only size, find and an index, so a plain view and joined_text share this code. In "A:
// 1\r\n\r\nhi" the second line starts at 6 and holds just a CR, which gives header_end 6 and
// body_begin 8. Output that begins with an empty line has header_end 0.
template <class Text>
std::optional<block_split> find_header_end_in(const Text& output) {
    std::size_t pos = 0;
    while (pos < output.size()) {
        auto end = output.find('\n', pos);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        std::size_t length = end - pos;
        if (length == 0 || (length == 1 && output[pos] == '\r')) {
            return block_split{pos, end + 1};
        }
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<block_split> find_header_end(std::string_view output) {
    return find_header_end_in(output);
}

// Codes below 200 are informational and have no body either.
bool status_allows_body(unsigned status) {
    return status >= 200 && status != 204 && status != 304;
}

std::string_view reason_phrase(unsigned status) {
    static constexpr std::pair<unsigned, std::string_view> phrases[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {411, "Length Required"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {417, "Expectation Failed"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    for (const auto& [code, phrase] : phrases) {
        if (code == status) {
            return phrase;
        }
    }
    return "Unknown";
}

namespace {

// The CGI fields of the header text: takes every Status field out of the fields
// and, for a module that answered 200, lets the first one (or a Location without
// one) set the status. False when the status asked for is refused.
bool apply_cgi_status(assembled_response& response, bool module_default) {
    std::optional<std::string> asked;
    bool location = false;
    // The predicate also collects: it keeps the first Status value, notes later ones and remembers
    // a Location, which itself stays in the fields.
    std::erase_if(response.fields, [&](const header_field& field) {
        if (equals_ignoring_case(field.name, "Location")) {
            location = true;
        }
        if (!equals_ignoring_case(field.name, "Status")) {
            return false;
        }
        if (asked) {
            response.notes.push_back("dropped a second Status line: \"" + field.value + "\"");
        } else {
            asked = field.value;
        }
        return true;
    });
    // The Status fields are already gone here; the module's own status stands and a Location does
    // not change it.
    if (!module_default) {
        if (asked) {
            response.notes.push_back("dropped a Status line (\"" + *asked +
                                     "\") from a module that set the status " +
                                     std::to_string(response.status) + " itself");
        }
        return true;
    }
    if (!asked) {
        if (location) {
            response.status = 302;
            response.reason = reason_phrase(302);
        }
        return true;
    }
    auto status = parse_status_field(*asked);
    if (!status) {
        response.notes.push_back("dropped a Status line that is not \"NNN reason\": \"" + *asked +
                                 "\"");
        // The response stays at 200, even with a Location field: the 302 is only for a header text
        // without any Status field.
        return true;
    }
    if (status->code < 200 || status->code > 599) {
        response.notes.push_back("refused the Status line \"" + *asked +
                                 "\": the status must be 200 to 599");
        return false;
    }
    response.status = status->code;
    response.reason = status->reason.empty() ? std::string(reason_phrase(status->code))
                                             : std::move(status->reason);
    return true;
}

}  // namespace

// The total of both parts, for a caller that needs the length without joining them.
std::size_t assembled_response::body_size() const {
    return body.size() + (body_block ? body_block->bytes().size() : 0);
}

assembled_response assemble_response(module_output output) {
    // An empty block counts as no output. A status hint does not count as output either: a hint of
    // 404 with nothing written still gives the 500.
    const bool block_empty = !output.handed_over || output.handed_over->bytes().empty();
    if (!output.header_sent && output.written.empty() && block_empty) {
        auto response = host_error_response(500);
        response.fault = assembly_fault::no_output;
        return response;
    }
    // A status line goes before the hint, and a hint outside 200 to 599, such as the default 0,
    // means 200. So only an unusable status line leaves this empty.
    std::optional<status_line> status;
    if (output.header_sent) {
        status = parse_status_line(output.status_line);
    } else if (output.status_hint >= 200 && output.status_hint <= 599) {
        status = status_line{output.status_hint, {}};
    } else {
        status = status_line{200, {}};
    }
    if (!status) {
        auto response = host_error_response(500);
        response.fault = assembly_fault::bad_status_line;
        return response;
    }

    assembled_response response;
    response.status = status->code;
    response.reason = status->reason.empty() ? std::string(reason_phrase(status->code))
                                             : std::move(status->reason);
    // The header block may go on from the header text into the written bytes, and
    // from them into a handed-over block; that rare one is joined to the rest.
    const std::string_view head = output.header_text;
    // A reference, so that the bytes can be edited in place and moved into the body at the end.
    std::string& written = output.written;
    auto split = find_header_end_in(joined_text(head, written));
    // Once its bytes are appended the block is let go, or they would be sent twice. The joined
    // view is built anew because append may have moved the string's storage.
    if (!split && output.handed_over) {
        written.append(output.handed_over->bytes());
        output.handed_over.reset();
        split = find_header_end_in(joined_text(head, written));
    }
    // Without an empty line the whole output is header text and the response gets no body.
    std::size_t header_end = split ? split->header_end : head.size() + written.size();
    if (header_end <= head.size()) {
        response.fields = sanitise_header_block(head.substr(0, header_end));
    } else {
        // A header line may begin in the header text and end in the written bytes, so the two
        // pieces are joined before they are split into lines. Only the header part is copied, not
        // the body.
        std::string block;
        block.reserve(header_end);
        block.append(head).append(written, 0, header_end - head.size());
        response.fields = sanitise_header_block(block);
    }
    // This must come before the body is decided on: a Status field may turn the 200 into a 204 or
    // 304.
    if (!apply_cgi_status(response, response.status == 200)) {
        auto refused = host_error_response(500);
        refused.fault = assembly_fault::status_refused;
        // The notes are carried over so that the log can still show the refused value; the
        // module's fields and body are dropped.
        refused.notes = std::move(response.notes);
        return refused;
    }
    if (split && status_allows_body(response.status)) {
        // Either the header's end is cut off the written bytes, or the header text's surplus is
        // put in front of them. With "A: 1\r" and "\n\r\nhi", 8 - 5 = 3 bytes go and "hi" stays;
        // with "A: 1\r\n\r\nab" and "cd" the body is "abcd".
        if (split->body_begin >= head.size()) {
            written.erase(0, split->body_begin - head.size());
        } else {
            written.insert(0, head.substr(split->body_begin));
        }
        response.body = std::move(written);
        response.body_block = std::move(output.handed_over);
    }
    return response;
}

// The fields are set directly, without the filter for module headers. A 503 also asks the client
// to try again after one second.
assembled_response host_error_response(unsigned status) {
    assembled_response response;
    response.status = status;
    response.reason = reason_phrase(status);
    response.fields.push_back({"Content-Type", "text/html"});
    if (status == 503) {
        response.fields.push_back({"Retry-After", "1"});
    }
    // The title goes into the HTML unescaped, which relies on reason phrases without '<' or '&'.
    std::string title = std::to_string(status) + " " + response.reason;
    response.body = "<html><head><title>" + title + "</title></head><body><h1>" + title +
                    "</h1></body></html>\r\n";
    return response;
}

}  // namespace vexu::extension_host
