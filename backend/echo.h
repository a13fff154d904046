// The demo backend: answers every request with an HTML page that shows what the
// gateway forwarded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/wire.h"
#include "program/html_escape.h"

namespace vexu::backend {

// The header text of every answer; the gateway's host adds the blank line.
// A form from a UTF-8 page sends UTF-8, which the page gives back as it came.
inline constexpr std::string_view echo_header = "Content-Type: text/html; charset=utf-8\r\n";

using program::html_escape;

// The page for a request: its client address, query text and fields, escaped.
std::string render_echo_page(const request& req);
// The page for a request that could not be read.
std::string render_error_page(std::string_view reason);

// The whole answer to a request: `status` is io_status::ok for a payload read
// whole, io_status::refused for a request whose length was out of range.
std::string echo_answer(io_status status, std::string_view payload);

// One exchange on a connected socket: pending count, request, answer. A gateway
// that closes after the pending count (too busy for it) just ends the exchange.
void serve_echo(int fd, std::int32_t pending);

}  // namespace vexu::backend
