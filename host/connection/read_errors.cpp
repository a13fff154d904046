/*
 * Sorts a failed read into a status to answer with or a silent close.
 */
#include "host/connection/read_errors.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace vexu::host {

namespace net = boost::asio;
namespace http = boost::beast::http;

bool is_client_gone(const boost::system::error_code& ec) {
    // end_of_stream is a close between messages, partial_message one in the middle of a message.
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::broken_pipe || ec == net::error::connection_aborted ||
           ec == net::error::operation_aborted || ec == net::error::bad_descriptor;
}

std::optional<unsigned> read_error_status(const boost::system::error_code& ec) {
    if (ec == boost::beast::error::timeout) {
        return 408;
    }
    if (ec == http::error::header_limit) {
        return 431;
    }
    if (ec == http::error::body_limit) {
        return 413;
    }
    if (is_client_gone(ec)) {
        return std::nullopt;
    }
    // Whatever is neither a timeout, a limit nor a lost client, such as a syntax error from the
    // parser, ends here.
    return 400;
}

}  // namespace vexu::host
