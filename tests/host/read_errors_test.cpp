/*
 * Pins down which failed reads read_error_status answers with an HTTP status and which it leaves
 * without one: a timeout and the two size limits have their own codes, a connection that ended or
 * was aborted gets none, and malformed requests get 400.
 */
#include "host/connection/read_errors.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace vexu::host {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

TEST(ReadErrors, EachReadFailureHasOneAnswer) {
    // columns: the read's error, the status answered (nullopt: close without one)
    const std::pair<boost::system::error_code, std::optional<unsigned>> rows[] = {
        {boost::beast::error::timeout, 408},
        {http::error::header_limit, 431},
        {http::error::body_limit, 413},
        {http::error::end_of_stream, std::nullopt},
        {http::error::partial_message, std::nullopt},
        {net::error::eof, std::nullopt},
        {net::error::connection_reset, std::nullopt},
        {net::error::broken_pipe, std::nullopt},
        {net::error::operation_aborted, std::nullopt},
        {http::error::bad_method, 400},
        {http::error::bad_version, 400},
        {http::error::bad_chunk, 400},
        {http::error::bad_content_length, 400},
        {net::error::no_buffer_space, 400},
    };
    // Both sides are optionals, so a row with nullopt fails on any status, and a row with a number
    // fails when none is given.
    for (const auto& [ec, status] : rows) {
        EXPECT_EQ(read_error_status(ec), status) << ec.message();
    }
}

}  // namespace
}  // namespace vexu::host
