// Tells a service manager how the host is doing: READY=1 once it listens,
// RELOADING=1 and READY=1 around a reload, STOPPING=1 when it stops. The manager
// names a datagram socket in $NOTIFY_SOCKET (a path, or an abstract name after
// "@"); without it, as when the host is run by hand, nothing is sent.
#pragma once

#include <string_view>

namespace vexu::host {

// Sends one state line; a socket that is gone or full is passed over, as the
// manager only loses a piece of news.
void notify_service(std::string_view state);

}  // namespace vexu::host
