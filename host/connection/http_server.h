// The listener and the shared state of the host's connections: it accepts on the
// io threads, and on SIGINT or SIGTERM stops accepting, lets the requests in
// flight finish within the grace period, and returns from run(). Other signals
// of the host run the actions given to on_signal().
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/connection/answer_budget.h"
#include "host/connection/connection_spread.h"
#include "host/connection/host_clock.h"
#include "host/connection/session_context.h"
#include "host/connection/static_files.h"
#include "host/connection/worker_pool.h"
#include "host/logs/access_log.h"
#include "host/logs/request_journal.h"
#include "host/logs/throttled_log.h"
#include "host/process/descriptor_reserve.h"
#include "host/process/module_reload.h"
#include "host/process/options.h"
#include "host/process/signals.h"
#include "program/unique_fd.h"

namespace vexu::host {

class http_session;

// A listening address that cannot be had; what() is the whole message, as in
// "cannot listen on 127.0.0.1:8080: address already in use".
struct listen_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class http_server final : public session_context {
  public:
    // Binds and listens on every address of options.listen (a name on each address
    // it resolves to); throws listen_error on failure.
    http_server(const host_options& options, reloadable_module& module, worker_pool& pool,
                request_journal& journal, const static_files* files);
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;
    ~http_server();

    // "http://127.0.0.1:8080/vexu.dll" with the port actually bound, one for each
    // listening socket, in the order of the options.
    std::vector<std::string> urls() const;

    // What SIGHUP or SIGUSR1 does; it runs on the server's strand and must not
    // block. Set before run().
    void on_signal(int signal_number, std::function<void()> action);

    // Serves until a signal has stopped the host. False when requests were still
    // running when the grace period ended.
    bool run();

    // What the connections share.
    const host_options& options() const override { return options_; }
    reloadable_module& module() override { return module_; }
    worker_pool& pool() override { return pool_; }
    request_journal& journal() override { return journal_; }
    const static_files* files() const override { return files_; }
    answer_budget& answers() override { return answers_; }
    bool stopping() const override { return stopping_; }

    void add_session(const std::shared_ptr<http_session>& session) override;
    void remove_session(http_session* session) override;

    // The connections each io thread holds now, in the order of the threads.
    std::vector<std::size_t> connections_per_io_thread() const { return spread_.counts(); }

  private:
    // One listening socket, with its own pause after a failed accept.
    struct listener {
        explicit listener(const boost::asio::strand<boost::asio::io_context::executor_type>& strand)
            : acceptor(strand), pause(strand) {}
        boost::asio::ip::tcp::acceptor acceptor;
        boost::asio::steady_timer pause;
        boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();  // of its connections
    };
    // A connection's entry: the io thread whose count it is in, once it started there.
    struct open_session {
        std::weak_ptr<http_session> session;
        std::size_t io_thread = no_io_thread;
    };
    static constexpr std::size_t no_io_thread = static_cast<std::size_t>(-1);

    void listen_on(const listen_address& address);
    // Waits until the listener has connections to take.
    void accept(listener& where);
    // Takes connections unless only the reserve of descriptors is left; then after a pause.
    void accept_when_room(listener& where);
    // Takes what the listen queue holds, a batch at a time, while descriptors
    // beyond the reserve are free; then waits again, or pauses.
    void take_connections(listener& where);
    // Tries again after a pause: no descriptor was free, or only the reserve.
    void accept_later(listener& where, const std::string& why);
    void wait_for_descriptors(listener& where);
    // Gives an accepted connection to the io thread with the fewest; its socket
    // and session are made on that thread.
    void hand_out(program::unique_fd client, const boost::asio::ip::tcp& protocol);
    void start_session(std::size_t io_thread, boost::asio::ip::tcp::socket socket);
    void handle_signal(int signal_number);
    void begin_stop();
    void check_stopped();
    std::size_t session_count();

    const host_options& options_;
    reloadable_module& module_;
    worker_pool& pool_;
    request_journal& journal_;
    const static_files* files_;
    answer_budget answers_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> serving_{false};  // within run(), while the strand can take work
    host_clock::time_point stop_deadline_;

    // Outlive the io context: sessions leave the map when the context drops them.
    std::mutex sessions_mutex_;
    std::unordered_map<http_session*, open_session> sessions_;

    // The listeners, the signals and the stop; the connections have their own.
    boost::asio::io_context io_context_;
    // One io context per io thread, the connections spread over them: a
    // connection's handlers, and the workers' hand-backs to it, meet only the lock
    // of its own context, not one that every io thread and worker shares.
    std::vector<std::unique_ptr<boost::asio::io_context>> connection_contexts_;
    connection_spread spread_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::list<listener> listeners_;
    signal_watcher signals_;
    std::map<int, std::function<void()>> signal_actions_;
    host_timer timer_;  // the stop's deadline
    // Out of descriptors, accept fails again after every pause.
    throttled_log accept_errors_{std::chrono::seconds(1)};
    descriptor_reserve reserve_;
};

}  // namespace vexu::host
