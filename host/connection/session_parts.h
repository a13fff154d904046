// Shared by the files that define http_session's parts, and only by them.
#pragma once

#include "host/connection/http_session.h"

namespace vexu::host::session_parts {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Body bytes read for the module in one go: through the body bridge, for a
// chunked body that is read whole, and while a closing connection drains.
inline constexpr std::size_t read_piece = 64 * 1024;

}  // namespace vexu::host::session_parts
