// A loopback listener that never accepts and whose backlog is full, for tests: a
// connection attempt to it is neither accepted nor refused. Its handshake is
// dropped and the socket layer retries it for minutes, as with a backend that
// has stopped calling accept under load.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace vexu::backend {

class unaccepting_listener {
  public:
    // Throws std::runtime_error when the backlog cannot be filled.
    unaccepting_listener();
    ~unaccepting_listener();
    unaccepting_listener(const unaccepting_listener&) = delete;
    unaccepting_listener& operator=(const unaccepting_listener&) = delete;

    std::uint16_t port() const { return port_; }
    // 127.0.0.1 and the port, ready for connect.
    sockaddr_in endpoint() const;

  private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;  // the connections that fill the backlog, kept open
};

}  // namespace vexu::backend
