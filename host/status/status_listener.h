// The status listener: a small HTTP server of its own, on its own address and
// thread, apart from the mount and its answers. It serves
//   /metrics  the counters in the Prometheus text format,
//   /status   the same as an HTML page with a table per backend server,
//   /healthz  200 while the host accepts work, 503 once it stops.
// It keeps at most status_connection_limit connections open, so that its clients
// never take the descriptors the main listener's clients need. A connection that
// comes while it has that many takes the place of the one that has waited longest
// for a request, so that idle clients cannot keep a scrape or a health check out;
// while every one is answering, the next ones wait in the listen queue.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>

#include "extension_host/metrics_block.h"
#include "extension_host/metrics_text.h"
#include "host/process/descriptor_reserve.h"
#include "host/process/options.h"

namespace vexu::host {

class status_listener {
  public:
    struct sources {
        const extension_host::metrics_block& metrics;
        std::function<extension_host::host_load()> load;  // read when a page is asked for
        std::function<bool()> accepting;
    };

    // Binds and listens, and serves on a thread of its own from then on; throws
    // boost::system::system_error when it cannot bind.
    status_listener(const listen_address& address, sources from);
    status_listener(const status_listener&) = delete;
    status_listener& operator=(const status_listener&) = delete;
    // Stops serving; connections still open are dropped.
    ~status_listener();

    // "http://127.0.0.1:9100/" with the port actually bound.
    std::string url() const;

  private:
    class connection;
    void accept();
    // What the connections tell their listener.
    void waiting_for_request(connection& waiting);
    void request_came(connection& waiting);
    void closed(connection& done);
    // Accepts again if it stopped for want of room.
    void resume_accepting();

    sources from_;
    // Touched on the listener's thread only; kept apart from the io context, whose
    // end drops the connections still open.
    std::size_t open_ = 0;
    std::list<connection*> waiting_;  // for a request, the longest waiting first
    bool waiting_for_room_ = false;
    bool ending_ = false;
    boost::asio::io_context io_context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;  // after a failed accept (out of descriptors, say)
    std::thread thread_;
};

// The answer to one request of the status listener: status, content type, body.
struct status_answer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};
status_answer answer_status_request(std::string_view method, std::string_view target,
                                    const status_listener::sources& from);

}  // namespace vexu::host
