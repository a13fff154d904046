// What the host answers when reading a request fails, the one mapping every read
// of the connection uses.
#pragma once

#include <boost/system/error_code.hpp>
#include <optional>

namespace vexu::host {

// The client closed or reset the connection, or the read was cancelled.
bool is_client_gone(const boost::system::error_code& ec);

// The status to answer with, or nullopt when the client is gone and the
// connection just closes. A read cut by its deadline comes as beast's timeout.
std::optional<unsigned> read_error_status(const boost::system::error_code& ec);

}  // namespace vexu::host
