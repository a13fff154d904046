/*
 * Serves one request to a module through a control block whose callbacks lead back to the
 * extension_call. The constructor fills the block and stores this as ConnID, from which each
 * static callback recovers the object, so a call must stay at its address while the module uses
 * the block. The request's body goes out as preloaded bytes and then through read_client; the
 * answer's comes in through write_client or as a block handed over, and gathers in output_ until
 * take_output. The size limit and a lost client are checked before body bytes are accepted, and
 * refusals leave flags such as overflowed_ and room_refused_ behind.
 */
#include "extension_host/extension_call.h"

#include "extension_host/answer_block.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "extension_host/exchange_places.h"

namespace vexu::extension_host {

namespace {

extension_call* call_of(HCONN conn) {
    return static_cast<extension_call*>(conn);
}

// The callbacks report failure as FALSE with the reason in errno, so nothing that may change errno
// should run between this and the return to the module.
BOOL fail(int error) {
    errno = error;
    return FALSE;
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes as they are.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// "Accept-Language" -> "ACCEPT_LANGUAGE", the form of HTTP_<NAME> variables.
std::string variable_form(std::string_view header_name) {
    std::string out = upper(header_name);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

}  // namespace

extension_call::extension_call(request_info&& info, std::vector<std::uint8_t> preload,
                               std::string buffered, std::shared_ptr<body_source> rest,
                               std::uint64_t max_response)
    : info_(std::move(info)),
      preload_(std::move(preload)),
      buffered_(std::move(buffered)),
      rest_(std::move(rest)),
      max_response_(max_response) {
    const std::string_view path_info = info_.path_info ? *info_.path_info : std::string_view();
    // The 5 is one NUL for each of the five texts added below, the empty translated path among
    // them. GET with query a=1, path /x and no content type needs 3 + 3 + 2 + 0 + 5 = 13 bytes.
    // Without a path info one byte stays unused.
    const std::size_t room =
        info_.method.size() + info_.query.size() + path_info.size() + info_.content_type.size() + 5;
    char* end = block_texts_.data();
    if (room > block_texts_.size()) {
        block_texts_heap_ = std::make_unique_for_overwrite<char[]>(room);
        end = block_texts_heap_.get();
    }
    // Copies a text behind the previous one and returns its start. It checks no bounds: a further
    // text added to the block must also be counted in room above.
    auto add = [&end](std::string_view text) {
        char* at = end;
        text.copy(at, text.size());
        at[text.size()] = '\0';
        end += text.size() + 1;
        return at;
    };
    block_.cbSize = sizeof block_;
    block_.dwVersion = HSE_VERSION;
    block_.ConnID = this;
    block_.dwHttpStatusCode = 0;
    block_.lpszMethod = add(info_.method);
    block_.lpszQueryString = add(info_.query);
    // A missing path info is a null pointer here, while the PATH_INFO variable gives an empty
    // string for it.
    block_.lpszPathInfo = info_.path_info ? add(path_info) : nullptr;
    block_.lpszPathTranslated = add({});
    block_.cbTotalBytes = info_.total_bytes;
    block_.cbAvailable = static_cast<DWORD>(preload_.size());
    // Points into preload_, which must therefore not change while the module can use the block.
    block_.lpbData = preload_.data();
    block_.lpszContentType = add(info_.content_type);
    block_.GetServerVariable = &extension_call::get_server_variable;
    block_.WriteClient = &extension_call::write_client;
    block_.ReadClient = &extension_call::read_client;
    block_.ServerSupportFunction = &extension_call::server_support_function;
}

extension_call::~extension_call() {
    // Blocks handed over or returned have left the list by now, so only those the module still had
    // go back here. How much of them was used is not known, so the full block size is given.
    for (void* block : lent_blocks_) {
        answer_block_pool::shared().give_back(block, answer_block_pool::block_size);
    }
}

void extension_call::set_client_probe(std::function<bool()> probe,
                                      std::chrono::steady_clock::duration interval) {
    client_probe_ = std::move(probe);
    probe_interval_ = interval;
    // The first callback asks at once: a call shorter than the interval still
    // learns of a client that left before its answer.
    next_probe_ = {};
}

// Once the client is known to be gone, the answer stays true and the probe is not asked again.
// Until then it is asked at most once per interval, so that a module making many small writes does
// not pay for a probe at each one.
bool extension_call::check_client_gone() {
    if (!client_gone_ && client_probe_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= next_probe_) {
            next_probe_ = now + probe_interval_;
            if (client_probe_()) {
                client_gone_ = true;
            }
        }
    }
    return client_gone_;
}

// The preloaded bytes count as consumed from the start, since the module has them in its block
// without reading.
bool extension_call::body_consumed() const {
    return preload_.size() + delivered_ >= info_.total_bytes;
}

std::optional<std::string> extension_call::server_variable(std::string_view requested) const {
    // Names are matched without regard to case, and more_variables gets the name in capitals too.
    std::string name = upper(requested);
    if (name == "REMOTE_ADDR" || name == "REMOTE_HOST") {
        return info_.remote_addr;
    }
    if (name == "REMOTE_PORT") {
        return std::to_string(info_.remote_port);
    }
    if (name == "REQUEST_METHOD") {
        return info_.method;
    }
    if (name == "QUERY_STRING") {
        return info_.query;
    }
    if (name == "PATH_INFO") {
        return info_.path_info.value_or(std::string());
    }
    if (name == "SCRIPT_NAME") {
        return info_.script_name;
    }
    if (name == "URL") {
        return info_.script_name + info_.path_info.value_or(std::string());
    }
    if (name == "CONTENT_LENGTH") {
        return std::to_string(info_.total_bytes);
    }
    if (name == "CONTENT_TYPE") {
        return info_.content_type;
    }
    if (name == "SERVER_NAME") {
        return info_.server_name;
    }
    if (name == "SERVER_PORT") {
        return std::to_string(info_.server_port);
    }
    if (name == "SERVER_PROTOCOL") {
        return info_.protocol;
    }
    if (name == "SERVER_SOFTWARE") {
        return info_.server_software;
    }
    if (name == "ALL_HTTP") {
        std::string all;
        for (const auto& field : info_.headers) {
            all += "HTTP_" + variable_form(field.name) + ":" + field.value + "\n";
        }
        return all;
    }
    if (name == "ALL_RAW") {
        std::string all;
        for (const auto& field : info_.headers) {
            all += field.name + ": " + field.value + "\r\n";
        }
        return all;
    }
    // A bare HTTP_ names no header and goes on to more_variables.
    if (name.size() > 5 && name.compare(0, 5, "HTTP_") == 0) {
        std::string_view wanted = std::string_view(name).substr(5);
        std::optional<std::string> value;
        for (const auto& field : info_.headers) {
            if (variable_form(field.name) == wanted) {
                // Repeated headers are joined in the order they came: values a and b give "a, b".
                // A header present with an empty value still counts as found, which is why value
                // is an optional.
                value = value ? *value + ", " + field.value : field.value;
            }
        }
        if (value) {
            return value;
        }
    }
    // Asked last, so it cannot replace a variable answered above, but it can supply an HTTP_ name
    // that no header matched.
    if (info_.more_variables) {
        return info_.more_variables(name);
    }
    return std::nullopt;
}

// Moves the answer out, so it is for the end of the call. The status the module left in its block
// is picked up only here, because the module may set it at any time until it returns.
module_output extension_call::take_output() {
    output_.status_hint = block_.dwHttpStatusCode;
    return std::move(output_);
}

BOOL extension_call::get_server_variable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
    if (conn == nullptr || name == nullptr || size == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    auto value = call_of(conn)->server_variable(name);
    if (!value) {
        return fail(ERROR_INVALID_INDEX);
    }
    // Counts the NUL, so the value GET needs 4 bytes. A module can pass a null buffer to learn the
    // size: it is set on this failure as well as on success.
    DWORD needed = static_cast<DWORD>(value->size() + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, value->c_str(), needed);
    *size = needed;
    return TRUE;
}

BOOL extension_call::write_client(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved) {
    // Writes are synchronous only: the bytes are copied before the return, so the module may reuse
    // its buffer at once.
    if (conn == nullptr || bytes == nullptr || (buffer == nullptr && *bytes != 0) ||
        (reserved & HSE_IO_ASYNC) != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    extension_call& call = *call_of(conn);
    if (call.check_client_gone()) {
        return fail(WSAECONNRESET);
    }
    std::string& out = call.output_.written;
    if (call.output_.handed_over) {
        return fail(ERROR_INVALID_PARAMETER);  // the body has been handed over whole
    }
    // Header text and body share one limit. A write that would pass it is refused whole, and what
    // was written earlier stays.
    if (out.size() + call.output_.header_text.size() + *bytes > call.max_response_) {
        call.overflowed_ = true;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // Room is taken before the append, so that append finds the capacity there and does not grow
    // the buffer uncounted.
    if (call.room_ != nullptr && !call.make_room(out.size() + *bytes)) {
        call.room_refused_ = true;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    out.append(static_cast<const char*>(buffer), *bytes);
    return TRUE;
}

// Grows the answer's buffer itself, so that the room held is its capacity: it
// doubles, within max_response, and while the bytes move both buffers count.
bool extension_call::make_room(std::size_t needed) {
    std::string& out = output_.written;
    if (needed <= out.capacity()) {
        return true;
    }
    const std::size_t old_capacity = out.capacity();
    // With 1000 bytes of capacity, 1200 needed and a high max_response_, this gives 2000. The hold
    // below then asks for 3000 plus module_room_ while old and new buffer exist together, and the
    // second hold goes down to the new capacity plus module_room_.
    const std::size_t grown = std::max<std::size_t>(
        needed, static_cast<std::size_t>(std::min<std::uint64_t>(old_capacity * 2, max_response_)));
    if (!room_->hold(std::uint64_t(grown) + old_capacity + module_room_)) {
        return false;
    }
    out.reserve(grown);
    // Asks for the real capacity, since reserve may give more than it was asked for.
    room_->hold(out.capacity() + module_room_);  // gives back the old buffer's share
    return true;
}

BOOL extension_call::read_client(HCONN conn, LPVOID buffer, LPDWORD size) {
    if (conn == nullptr || size == nullptr || (buffer == nullptr && *size != 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    extension_call& call = *call_of(conn);
    if (call.check_client_gone()) {
        return fail(WSAECONNRESET);
    }
    // The min keeps the unsigned subtraction from wrapping if more has arrived than was announced.
    // Of 100 bytes with 40 preloaded and 30 delivered, 30 are left.
    std::uint64_t left =
        call.info_.total_bytes -
        std::min<std::uint64_t>(call.info_.total_bytes, call.preload_.size() + call.delivered_);
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*size, left));
    // Success with a size of 0 tells the module that the body has ended; it is also the result of
    // asking for 0 bytes.
    if (wanted == 0) {
        *size = 0;
        return TRUE;
    }
    // Bytes the host had already buffered come before those still to be read from rest_, or the
    // body would be out of order. One call takes from one of the two only, so it may give fewer
    // bytes than wanted while more are to come.
    if (call.buffered_offset_ < call.buffered_.size()) {
        std::size_t n = std::min(wanted, call.buffered_.size() - call.buffered_offset_);
        std::memcpy(buffer, call.buffered_.data() + call.buffered_offset_, n);
        call.buffered_offset_ += n;
        call.delivered_ += n;
        *size = static_cast<DWORD>(n);
        return TRUE;
    }
    if (!call.rest_) {
        *size = 0;
        return TRUE;
    }
    auto result = call.rest_->read(buffer, wanted);
    if (result.error != 0) {
        // Remembered, so that later callbacks fail at once without asking the probe.
        if (result.error == WSAECONNRESET) {
            call.client_gone_ = true;
        }
        *size = 0;
        return fail(result.error);
    }
    call.delivered_ += result.bytes;
    *size = static_cast<DWORD>(result.bytes);
    return TRUE;
}

BOOL extension_call::server_support_function(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                             LPDWORD data_type) {
    if (conn == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    extension_call& call = *call_of(conn);
    switch (request) {
        case HSE_REQ_SEND_RESPONSE_HEADER:
            return call.send_response_header(static_cast<const char*>(buffer),
                                             reinterpret_cast<const char*>(data_type));
        case HSE_REQ_APPEND_LOG_PARAMETER:
            return call.append_log_parameter(static_cast<const char*>(buffer));
        case HSE_REQ_TAKE_EXCHANGE_PLACE:
        case HSE_REQ_GIVE_EXCHANGE_PLACE:
            // Needs nothing of this call, as the places are counted for the whole process.
            return exchange_place(request, static_cast<const char*>(buffer), size, data_type);
        case HSE_REQ_EXCHANGE_BEGIN:
        case HSE_REQ_EXCHANGE_END:
            return call.note_exchange(request, static_cast<const char*>(buffer));
        case HSE_REQ_ANSWER_ROOM:
            return call.hold_answer_room(size);
        case HSE_REQ_HAND_OVER_ANSWER:
            return call.take_answer_block(static_cast<const HSE_ANSWER_BLOCK*>(buffer));
        case HSE_REQ_LEND_ANSWER_BLOCK:
            return call.lend_answer_block(static_cast<HSE_ANSWER_BLOCK*>(buffer));
        case HSE_REQ_RETURN_ANSWER_BLOCK:
            return call.return_answer_block(static_cast<const HSE_ANSWER_BLOCK*>(buffer));
        case HSE_REQ_SOCKET_WAIT:
            return call.offer_socket_wait(static_cast<HSE_SOCKET_WAIT*>(buffer));
        default:
            return fail(ERROR_INVALID_PARAMETER);
    }
}

BOOL extension_call::offer_socket_wait(HSE_SOCKET_WAIT* wait) {
    // Noted even when the request then fails, so that asked_ tells whether the module asked, not
    // whether it got a wait.
    if (asked_ != nullptr) {
        asked_->store(true, std::memory_order_relaxed);
    }
    if (wait == nullptr || socket_wait_.pfnWait == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *wait = socket_wait_;
    return TRUE;
}

// The header text travels in the data-type argument, as the interface has it.
BOOL extension_call::send_response_header(const char* status, const char* header) {
    // The header can be sent once; a second one is refused and the first stays as it was.
    if (output_.header_sent) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (check_client_gone()) {
        return fail(WSAECONNRESET);
    }
    output_.header_sent = true;
    // Both texts are copied, so the module's buffers need not outlive the callback. A null status
    // becomes 200 OK, and a null header an empty one.
    output_.status_line = status != nullptr ? status : "200 OK";
    output_.header_text = header != nullptr ? header : "";
    return TRUE;
}

BOOL extension_call::exchange_place(DWORD request, const char* server, LPDWORD limit,
                                    LPDWORD taken) {
    if (server == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Looks at one byte more than the limit at most: that is enough to tell a name that is too
    // long from one that just fits, without searching for a far-off NUL.
    std::string_view name(server, strnlen(server, server_name_limit + 1));
    if (name.size() > server_name_limit) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    exchange_places& places = exchange_places::process();
    if (request == HSE_REQ_GIVE_EXCHANGE_PLACE) {
        return places.give_back(name) ? TRUE : fail(ERROR_INVALID_PARAMETER);
    }
    // A server with all its places taken is no error: the call returns TRUE with 0 in taken, and
    // FALSE is kept for bad arguments.
    if (limit == nullptr || taken == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *taken = places.take(name, *limit) ? 1 : 0;
    return TRUE;
}

// The module's buffer takes its room as it grows, so that an answer past
// max_response ends while it is built, and the budget counts answers being built.
BOOL extension_call::hold_answer_room(LPDWORD size) {
    if (size == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // The module names the whole size its buffer is to have, not the growth, so each request
    // replaces the room of the one before.
    const std::uint64_t wanted = *size;
    const std::uint64_t most = max_response_ + answer_buffer_slack;
    if (wanted > most) {
        overflowed_ = true;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // A buffer in a lent block takes whole large pages of memory: that is its room.
    auto in_pages = [this](std::uint64_t bytes) {
        const std::uint64_t page = answer_block_pool::large_page;
        // Rounds up to whole pages: one byte more than a page counts as two pages, and exactly one
        // page stays one.
        return lent_blocks_.empty() ? bytes : (bytes + page - 1) / page * page;
    };
    // Grants more than asked, up to double but by no more than the stride, so that a growing
    // buffer asks less often. Where stride and limit allow it, 1000 bytes wanted become 2000
    // granted.
    std::uint64_t granted = std::min(wanted + std::min(wanted, answer_room_stride), most);
    std::uint64_t held = in_pages(granted);
    if (room_ != nullptr) {
        // hold takes the total for the answer, so the capacity of the buffer that write_client
        // fills has to be added, or its room would be given back here.
        const std::uint64_t written = output_.written.capacity();
        if (!room_->hold(held + written)) {
            // The extra was only a convenience: before the module is refused, exactly what it
            // asked for is tried.
            granted = wanted;
            held = in_pages(wanted);
            if (!room_->hold(held + written)) {
                room_refused_ = true;
                return fail(ERROR_NOT_ENOUGH_MEMORY);
            }
        }
    }
    // Kept for make_room, which has to add it to its own totals. It is set only after the hold
    // succeeded, since a refused hold keeps the earlier room.
    module_room_ = held;
    // Asked again past what was granted, so that the limit above still holds.
    *size = static_cast<DWORD>(std::min<std::uint64_t>(granted, 0xFFFFFFFF));
    return TRUE;
}

// The module's body, from its own block: taken as it is, never copied.
BOOL extension_call::take_answer_block(const HSE_ANSWER_BLOCK* block) {
    // Summed in 64 bits: in 32 bits an offset of 0xFFFFFFFF and a length of 2 would wrap to 1 and
    // pass for a range inside the block. Only one block can be handed over in a call.
    if (block == nullptr || block->pBlock == nullptr || output_.handed_over ||
        std::uint64_t{block->nOffset} + block->nLength > block->nBlockSize) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (check_client_gone()) {
        return fail(WSAECONNRESET);
    }
    if (output_.written.size() + output_.header_text.size() + block->nLength > max_response_) {
        overflowed_ = true;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    auto lent = std::find(lent_blocks_.begin(), lent_blocks_.end(), block->pBlock);
    const bool from_pool = lent != lent_blocks_.end();
    // A block lent from the pool must still carry the size it was lent with.
    if (from_pool && block->nBlockSize != answer_block_pool::block_size) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    output_.handed_over = std::make_shared<answer_block>(
        block->pBlock, block->nBlockSize, block->nUsed, block->nOffset, block->nLength, from_pool);
    // The block now belongs to the output; left in the list, it would also go back to the pool in
    // the destructor. It is erased only after make_shared, so that a failed allocation leaves it
    // with the call.
    if (from_pool) {
        lent_blocks_.erase(lent);
    }
    return TRUE;
}

BOOL extension_call::lend_answer_block(HSE_ANSWER_BLOCK* block) {
    if (block == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    void* taken = answer_block_pool::shared().take();
    if (taken == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Recorded so that the block finds its way back even if the module neither hands it over nor
    // returns it.
    lent_blocks_.push_back(taken);
    *block = HSE_ANSWER_BLOCK{taken, answer_block_pool::block_size, 0, 0, 0};
    return TRUE;
}

BOOL extension_call::return_answer_block(const HSE_ANSWER_BLOCK* block) {
    if (block == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Only a block lent in this call and not yet given up is accepted, so returning one twice
    // fails the second time.
    auto lent = std::find(lent_blocks_.begin(), lent_blocks_.end(), block->pBlock);
    if (lent == lent_blocks_.end()) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    lent_blocks_.erase(lent);
    answer_block_pool::shared().give_back(block->pBlock, block->nUsed);
    return TRUE;
}

BOOL extension_call::note_exchange(DWORD request, const char* server) {
    // Succeeds even when no exchange was begun, and needs neither metrics nor a server name.
    if (request == HSE_REQ_EXCHANGE_END) {
        exchange_running_.reset();
        return TRUE;
    }
    if (metrics_ == nullptr || server == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // One exchange per call: a second begin moves the count.
    exchange_running_.reset();
    // A server without counters is no error; its exchange is just not counted.
    if (backend_counters* counters = metrics_->backend(server)) {
        exchange_running_.emplace(counters->in_flight);
    }
    return TRUE;
}

// The text is taken whole or not at all, so that a log entry never ends in the
// middle of a word.
BOOL extension_call::append_log_parameter(const char* text) {
    if (text == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // At most one byte past the limit is looked at. A longer text gives log_parameter_limit + 1,
    // which fails the test below even when nothing has been logged yet.
    std::size_t length = strnlen(text, log_parameter_limit + 1);
    if (log_parameter_.size() + length > log_parameter_limit) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    log_parameter_.append(text, length);
    return TRUE;
}

}  // namespace vexu::extension_host
