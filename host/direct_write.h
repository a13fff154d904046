// Writing a serialized HTTP message straight to a non-blocking descriptor, from a
// thread that holds the connection outside the io threads: as much as the socket
// takes now, in one sendmsg per round of buffers.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>

namespace vexu::host {

// Done: an empty error; would_block: the rest waits for the socket; anything else
// failed. sr.consume() keeps what went out.
template <class Serializer>
boost::system::error_code write_now(int fd, Serializer& sr) {
    constexpr int most_pieces = 16;
    while (!sr.is_done()) {
        boost::system::error_code ec;
        iovec pieces[most_pieces];
        int count = 0;
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
                if (count == most_pieces) {
                    break;
                }
                pieces[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
            }
        });
        if (ec) {
            return ec;
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return boost::asio::error::would_block;
            }
            return {errno, boost::system::system_category()};
        }
        sr.consume(static_cast<std::size_t>(sent));
    }
    return {};
}

}  // namespace vexu::host
