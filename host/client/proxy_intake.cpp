/*
 * Parses what the buffer holds and, while the answer is still open, reads more from the socket and
 * starts again from the first byte. Each path ends in one call of the handler, with a read error,
 * a refusal, a client, or an empty result that lets the connection go on.
 */
#include "host/client/proxy_intake.h"

#include <boost/asio/buffers_iterator.hpp>
#include <string_view>

#include "host/client/proxy_protocol.h"

namespace vexu::host {

namespace {

// Enough to tell either signature from an HTTP request line.
constexpr std::size_t signature_bytes = 12;
constexpr std::size_t read_size = 4096;

std::string_view view(const boost::beast::flat_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

void read_proxy_header(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                       bool trusted_peer, proxy_intake_handler done) {
    // The buffer is parsed before any read, so bytes already in it can settle the matter, and done
    // may then run inside this call.
    auto parsed = parse_proxy_header(view(buffer));
    proxy_intake_result result;
    switch (parsed.status) {
        case proxy_parse_status::absent:
            return done({}, result);
        case proxy_parse_status::invalid:
            result.refused = true;
            return done({}, result);
        case proxy_parse_status::complete:
            if (!trusted_peer) {
                result.refused = true;
                return done({}, result);
            }
            // parsed holds copies, not views into the buffer, so its source can still be used
            // after the consume.
            buffer.consume(parsed.length);
            result.client = parsed.source;
            result.client_port = parsed.source_port;
            return done({}, result);
        case proxy_parse_status::incomplete:
            // Past the signature it is a header; an untrusted peer's is not waited for.
            if (!trusted_peer && buffer.size() >= signature_bytes) {
                result.refused = true;
                return done({}, result);
            }
            break;
    }
    socket.async_read_some(buffer.prepare(read_size),
                           [&socket, &buffer, trusted_peer, done = std::move(done)](
                               const boost::system::error_code& ec, std::size_t n) mutable {
                               // A peer that closes before the matter is settled ends here too, as
                               // end of file is reported as an error.
                               if (ec) {
                                   return done(ec, proxy_intake_result{});
                               }
                               buffer.commit(n);
                               read_proxy_header(socket, buffer, trusted_peer, std::move(done));
                           });
}

}  // namespace vexu::host
