#include "backend/wire.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace vexu::backend {

namespace {

using namespace std::string_view_literals;

// The sv suffix keeps the NUL written in the literal as part of the view, so this marker is 6
// bytes long and the next one 7.
constexpr std::string_view address_marker = "CGIIP\0"sv;
constexpr std::string_view query_marker = "CGIStr\0"sv;
constexpr std::string_view name_prefix = "name="sv;
// Address and fill together take 18 bytes: a 9-character address is followed by 9 NULs after the
// query.
constexpr std::size_t fill_base = 18;

// What a failed send's errno means to the caller.
io_status sent_status(int error) {
    return error == EPIPE || error == ECONNRESET ? io_status::closed : io_status::failed;
}

std::string record(std::uint32_t code, std::string_view data) {
    const auto head = record_head(code, static_cast<std::uint32_t>(data.size()));
    std::string out;
    out.reserve(head.size() + data.size());
    out.append(head.data(), head.size());
    out.append(data);
    return out;
}

// The gateway forwards only the empty text or name=value pairs joined by single
// '&', one final '&' allowed, names not empty.
bool is_well_formed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t name_end = text.find_first_of("=&", i);
        // Refuses an empty name, a name with no '=' and an '&' that comes before the '='.
        if (name_end == i || name_end == std::string_view::npos || text[name_end] != '=') {
            return false;
        }
        std::size_t value_end = text.find_first_of("=&", name_end + 1);
        if (value_end == std::string_view::npos) {
            return true;
        }
        if (text[value_end] == '=') {
            return false;
        }
        // A final '&' puts i at the end of the text and the loop stops, so "a=1&" passes. In
        // "a=1&&b=2" the next name is empty and the text is refused.
        i = value_end + 1;
    }
    return true;
}

// The server name and, when the query goes on after it, the further fields as the
// gateway lays them out.
bool split_query(std::string_view query, std::string& server, std::string& further) {
    if (query.substr(0, name_prefix.size()) != name_prefix) {
        return false;
    }
    std::size_t end = query.find('&', name_prefix.size());
    // Without an '&', end is npos; the count is then still larger than the text and substr cuts it
    // at the end.
    server = std::string(query.substr(name_prefix.size(), end - name_prefix.size()));
    further.clear();
    if (end != std::string_view::npos) {
        further = std::string(query.substr(end + 1));
        // Each name and value ends up closed by a NUL: "name=s&a=1" gives a, NUL, 1, NUL, and
        // "name=s&" gives a single NUL.
        for (char& ch : further) {
            if (ch == '&' || ch == '=') {
                ch = '\0';
            }
        }
        further.push_back('\0');
    }
    return true;
}

bool fail(std::string& error, const char* reason) {
    error = reason;
    return false;
}

}  // namespace

void append_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        // Shifting fixes the byte order whatever the host uses: 0x01020304 is written as 04 03 02
        // 01.
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void append_i32(std::string& out, std::int32_t value) {
    append_u32(out, static_cast<std::uint32_t>(value));
}

std::uint32_t load_u32(const void* data) {
    // Unsigned bytes keep values from 0x80 up from being sign-extended into the higher bytes.
    // Reading bytewise also lets data point to any alignment; 4 bytes must be readable there.
    const auto* bytes = static_cast<const unsigned char*>(data);
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::int32_t load_i32(const void* data) {
    return static_cast<std::int32_t>(load_u32(data));
}

std::string text_record(std::string_view data) {
    return record(record_text, data);
}

std::string binary_record(std::string_view data) {
    return record(record_binary, data);
}

std::array<char, 8> record_head(std::uint32_t code, std::uint32_t length) {
    std::array<char, 8> head;
    for (int i = 0; i < 4; ++i) {
        head[i] = static_cast<char>(code >> (8 * i));
        head[4 + i] = static_cast<char>(length >> (8 * i));
    }
    return head;
}

// The end record is the bare code, 4 bytes with no length field.
std::string end_record() {
    std::string out;
    append_u32(out, record_end);
    return out;
}

bool parse_payload(std::string_view payload, request& out, std::string& error) {
    if (payload.size() > static_cast<std::size_t>(max_payload_length)) {
        return fail(error, "payload too long");
    }
    // From the end: fill, query, "CGIStr" NUL, address NUL, "CGIIP" NUL.
    std::size_t query_last = payload.find_last_not_of('\0');
    if (query_last == std::string_view::npos) {
        return fail(error, "no query text");
    }
    std::size_t query_begin = payload.rfind('\0', query_last);
    if (query_begin == std::string_view::npos) {
        return fail(error, "no CGIStr marker");
    }
    ++query_begin;
    std::string_view query = payload.substr(query_begin, query_last + 1 - query_begin);
    std::size_t fill = payload.size() - (query_last + 1);

    // The size test comes first because the subtractions would wrap; the extra 1 is the NUL that
    // closes the address.
    if (query_begin < query_marker.size() + 1 ||
        payload.substr(query_begin - query_marker.size(), query_marker.size()) != query_marker) {
        return fail(error, "no CGIStr marker before the query text");
    }
    std::size_t address_nul = query_begin - query_marker.size() - 1;
    if (payload[address_nul] != '\0') {
        return fail(error, "no CGIStr marker before the query text");
    }
    // The search starts before the address's own NUL and finds the one that ends the marker. For
    // an empty address both are neighbours and address_begin equals address_nul.
    std::size_t address_begin = address_nul == 0 ? 0 : payload.rfind('\0', address_nul - 1);
    address_begin = address_begin == std::string_view::npos ? 0 : address_begin + 1;
    if (address_nul == 0 || address_begin < address_marker.size() ||
        payload.substr(address_begin - address_marker.size(), address_marker.size()) !=
            address_marker) {
        return fail(error, "no CGIIP marker before the client address");
    }
    std::string_view address = payload.substr(address_begin, address_nul - address_begin);
    if (address.size() > max_address_length) {
        return fail(error, "client address longer than 15 characters");
    }
    if (fill != fill_base - address.size()) {
        return fail(error, "fill after the query text does not match the address length");
    }

    std::string server;
    std::string expected;
    if (!split_query(query, server, expected)) {
        return fail(error, "query text does not begin with name=");
    }
    if (!is_well_formed(query)) {
        return fail(error, "query text is not a list of name=value pairs");
    }
    std::string_view further = payload.substr(0, address_begin - address_marker.size());
    if (further != expected) {
        return fail(error, "further fields do not match the query text");
    }

    std::vector<std::string_view> tokens;
    if (!further.empty()) {
        // Leaves out the closing NUL, which would otherwise yield one more, empty token.
        std::string_view rest = further.substr(0, further.size() - 1);
        for (;;) {
            std::size_t nul = rest.find('\0');
            tokens.push_back(rest.substr(0, nul));
            if (nul == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(nul + 1);
        }
        // "name=s&a=1&" splits into a, 1 and an empty token, which is dropped to leave one pair.
        // For "name=s&" the only token is empty and no fields remain.
        if (tokens.size() % 2 == 1 && tokens.back().empty()) {
            tokens.pop_back();  // the query's final '&'
        }
    }
    if (tokens.size() % 2 == 1) {
        return fail(error, "a field name without a value");
    }
    request result;
    for (std::size_t i = 0; i < tokens.size(); i += 2) {
        if (tokens[i].empty()) {
            return fail(error, "an empty field name");
        }
        result.fields.push_back({std::string(tokens[i]), std::string(tokens[i + 1])});
    }
    result.server = std::move(server);
    result.client_address = std::string(address);
    result.query = std::string(query);
    out = std::move(result);
    return true;
}

std::optional<std::string> build_payload(std::string_view query, std::string_view client_address) {
    // A NUL inside either text would read as a separator when the payload is parsed. The bound on
    // the address also keeps the fill size below from wrapping.
    if (query.find('\0') != std::string_view::npos ||
        client_address.find('\0') != std::string_view::npos ||
        client_address.size() > max_address_length || !is_well_formed(query)) {
        return std::nullopt;
    }
    std::string server;
    std::string payload;
    // The further fields open the payload, so split_query writes them straight into it.
    if (!split_query(query, server, payload)) {
        return std::nullopt;
    }
    payload.append(address_marker);
    payload.append(client_address);
    payload.push_back('\0');
    payload.append(query_marker);
    payload.append(query);
    payload.append(fill_base - client_address.size(), '\0');
    return payload;
}

// Gives the rest of the length field first, then the rest of the payload. A span must not be kept
// across advance, which sets up the payload buffer when the length is complete.
std::span<char> request_reader::space() {
    if (state_ != state::reading) {
        return {};
    }
    if (!have_length_) {
        return std::span<char>(length_field_).subspan(filled_);
    }
    return std::span<char>(payload_).subspan(filled_);
}

request_reader::state request_reader::advance(std::size_t size) {
    // The size must not exceed that of the last space(). filled_ counts within the length field
    // first and starts again at 0 for the payload.
    filled_ += size;
    if (!have_length_ && filled_ == sizeof length_field_) {
        std::int32_t length = load_i32(length_field_);
        if (length < 0 || length > max_payload_length) {
            return state_ = state::refused;
        }
        have_length_ = true;
        filled_ = 0;
        payload_.assign(static_cast<std::size_t>(length), '\0');
    }
    // Not an else branch: a length of 0 completes the request right here, as no further byte would
    // come to do it.
    if (have_length_ && filled_ == payload_.size()) {
        state_ = state::complete;
    }
    return state_;
}

// Stops at the end of the request and leaves the rest to the caller: given a length field of 2 and
// 5 more bytes, it takes 4, then 2, and returns 6 of 9.
std::size_t request_reader::feed(std::string_view bytes) {
    std::size_t taken = 0;
    while (state_ == state::reading && taken < bytes.size()) {
        std::span<char> to = space();
        std::size_t size = std::min(to.size(), bytes.size() - taken);
        std::memcpy(to.data(), bytes.data() + taken, size);
        taken += size;
        advance(size);
    }
    return taken;
}

io_status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return sent_status(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return io_status::ok;
}

io_status write_all(int fd, std::span<const std::string_view> parts) {
    constexpr std::size_t most_parts = 64;  // of one send; IOV_MAX is far above
    static_assert(most_parts <= IOV_MAX);
    std::size_t next = 0;    // the first part not wholly sent
    std::size_t offset = 0;  // of it, already sent
    for (;;) {
        while (next < parts.size() && offset == parts[next].size()) {
            ++next;
            offset = 0;
        }
        if (next == parts.size()) {
            return io_status::ok;
        }
        std::array<iovec, most_parts> vec;
        std::size_t count = 0;
        for (std::size_t i = next; i < parts.size() && count < most_parts; ++i) {
            std::string_view part = i == next ? parts[i].substr(offset) : parts[i];
            if (!part.empty()) {
                vec[count++] = {const_cast<char*>(part.data()), part.size()};
            }
        }
        msghdr message{};
        message.msg_iov = vec.data();
        message.msg_iovlen = count;
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return sent_status(errno);
        }
        for (auto left = static_cast<std::size_t>(sent); left > 0;) {
            std::size_t take = std::min(left, parts[next].size() - offset);
            offset += take;
            left -= take;
            if (offset == parts[next].size()) {
                ++next;
                offset = 0;
            }
        }
    }
}

io_status read_exact(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    // A size of 0 returns ok without touching the socket. A receive timeout set on the socket ends
    // up as failed, not closed.
    while (size > 0) {
        ssize_t got = ::recv(fd, bytes, size, 0);
        if (got == 0) {
            return io_status::closed;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == ECONNRESET ? io_status::closed : io_status::failed;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return io_status::ok;
}

io_status read_request(int fd, std::string& payload) {
    request_reader reader;
    while (reader.current() == request_reader::state::reading) {
        // Asks for just what is missing, 4 bytes and then the payload, so bytes of a following
        // request stay in the socket. payload is changed only on success.
        std::span<char> to = reader.space();
        io_status status = read_exact(fd, to.data(), to.size());
        if (status != io_status::ok) {
            return status;
        }
        reader.advance(to.size());
    }
    if (reader.current() == request_reader::state::refused) {
        return io_status::refused;
    }
    payload = std::move(reader.payload());
    return io_status::ok;
}

}  // namespace vexu::backend
