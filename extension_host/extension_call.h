// One call of HttpExtensionProc: the request block the module receives, the
// callbacks it calls back into the host, and what it produced.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension_host/metrics_block.h"
#include "extension_host/response_assembly.h"
#include "platform/extension_interface.h"

namespace vexu::extension_host {

// Read-ahead: the most body bytes a module finds in the request block.
inline constexpr std::size_t read_ahead_limit = 48 * 1024;

// The most a module may write for one response; the host holds it all.
inline constexpr std::uint64_t default_max_response = 64 * 1024 * 1024;

// How far a module's answer buffer may run past the most it may write: one growth
// step of its stream and the NUL it ends with. Room asked beyond that is refused
// as an answer too large, while the module builds it.
inline constexpr std::uint64_t answer_buffer_slack = 8192;
// Room granted to a module's buffer runs ahead of what it asked by as much again,
// at most this much, so that a large answer asks once per stride.
inline constexpr std::uint64_t answer_room_stride = 1024 * 1024;
// The most text a module may append to one request's log entry: room for the
// gateway's report with the longest section name and address, escaped.
inline constexpr std::size_t log_parameter_limit = 4096;

// The longest server name whose exchanges the host counts (a section name is at
// most 255 characters).
inline constexpr std::size_t server_name_limit = 1024;

// Whether HttpExtensionProc's result lets the connection carry on.
inline bool extension_succeeded(DWORD result) {
    return result == HSE_STATUS_SUCCESS || result == HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

// Where ReadClient gets the part of a body that was not read ahead.
class body_source {
  public:
    struct result {
        std::size_t bytes = 0;  // 0 with error 0: the body has ended
        int error = 0;          // WSAECONNRESET, WSAETIMEDOUT, ...
    };
    virtual ~body_source() = default;
    // Blocks the calling thread until bytes arrive, the body ends, or it fails.
    virtual result read(void* buffer, std::size_t size) = 0;
};

// Room for one answer's bytes where the host shares memory among its answers:
// hold(total) asks that total bytes in all be held for it, and may wait for them.
class output_room {
  public:
    virtual ~output_room() = default;
    // False when the bytes cannot be held; WriteClient then fails.
    virtual bool hold(std::uint64_t total) = 0;
};

// What the host tells the module about one request.
struct request_info {
    std::string method;
    std::string query;
    std::optional<std::string> path_info;
    std::string content_type;
    std::vector<header_field> headers;  // as received, in order
    std::string protocol = "HTTP/1.1";
    std::string remote_addr;
    std::uint16_t remote_port = 0;
    std::string server_name;
    std::uint16_t server_port = 0;
    std::string script_name;  // the mount path
    std::string server_software;
    std::uint32_t total_bytes = 0;
    // Further variables of the host's own, asked with the name in capitals
    // after the ones above fail; called on the thread that runs the module.
    std::function<std::optional<std::string>(const std::string&)> more_variables;
};

class extension_call {
  public:
    // preload: the body bytes read ahead (at most read_ahead_limit); buffered: more
    // body bytes already read (a chunked body is read whole); rest: the connection,
    // for what neither holds (may be null when the body is complete).
    // The request is taken over, not copied: one is made for every request.
    extension_call(request_info&& info, std::vector<std::uint8_t> preload, std::string buffered,
                   std::shared_ptr<body_source> rest, std::uint64_t max_response);
    extension_call(const extension_call&) = delete;
    extension_call& operator=(const extension_call&) = delete;
    ~extension_call();

    EXTENSION_CONTROL_BLOCK* block() { return &block_; }

    // The value of a server variable, nullopt for one the host does not know.
    std::optional<std::string> server_variable(std::string_view name) const;

    // Where the answer's buffer takes its room as it grows; without one it grows
    // freely up to max_response. Set before the call; the room outlives it.
    void set_output_room(output_room* room) { room_ = room; }
    // A WriteClient found no room for the answer.
    bool room_refused() const { return room_refused_; }

    // From then on the callbacks fail with WSAECONNRESET.
    void mark_client_gone() { client_gone_ = true; }
    bool client_gone() const { return client_gone_; }

    // How the host does this call's socket waits, offered through
    // HSE_REQ_SOCKET_WAIT; without it that request is answered FALSE and the module
    // waits itself. Set before HttpExtensionProc is called.
    void set_socket_wait(HSE_SOCKET_WAIT wait) { socket_wait_ = wait; }
    // Set to true when the module asks for them, offered or not: the host learns
    // that the module's later calls may run where it offers them.
    void note_socket_wait_asked(std::atomic<bool>* asked) { asked_ = asked; }
    // For a connection that nothing watches while the module runs: the callbacks
    // ask probe whether the client has left, the first at once, then at most once
    // per interval. Set it before HttpExtensionProc is called.
    void set_client_probe(std::function<bool()> probe,
                          std::chrono::steady_clock::duration interval);
    // Where the exchanges the module reports running are counted, per server; set
    // it before HttpExtensionProc is called. The block outlives the call.
    void set_metrics(metrics_block* metrics) { metrics_ = metrics; }

    // The module wrote more than the host holds for one response.
    bool overflowed() const { return overflowed_; }
    // ReadClient has handed out the whole body.
    bool body_consumed() const;
    // What the module appended to the request's log entry; read it after
    // HttpExtensionProc has returned.
    const std::string& log_parameter() const { return log_parameter_; }
    // The same, taken over by the request's log entry.
    std::string take_log_parameter() { return std::move(log_parameter_); }

    // What the module produced; call once, after HttpExtensionProc has returned.
    module_output take_output();

  private:
    static BOOL get_server_variable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
    static BOOL write_client(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved);
    static BOOL read_client(HCONN conn, LPVOID buffer, LPDWORD size);
    bool make_room(std::size_t needed);
    BOOL hold_answer_room(LPDWORD size);
    BOOL take_answer_block(const HSE_ANSWER_BLOCK* block);
    BOOL lend_answer_block(HSE_ANSWER_BLOCK* block);
    BOOL return_answer_block(const HSE_ANSWER_BLOCK* block);
    static BOOL server_support_function(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                        LPDWORD data_type);
    BOOL send_response_header(const char* status, const char* header);
    BOOL offer_socket_wait(HSE_SOCKET_WAIT* wait);
    BOOL append_log_parameter(const char* text);
    static BOOL exchange_place(DWORD request, const char* server, LPDWORD limit, LPDWORD taken);
    BOOL note_exchange(DWORD request, const char* server);
    bool check_client_gone();

    request_info info_;
    // The block's modifiable copies of the method, query, path info, path
    // translated and content type, each ended by a NUL, in one buffer: this one
    // for the usual request, one of its own for longer texts.
    std::array<char, 192> block_texts_;
    std::unique_ptr<char[]> block_texts_heap_;
    std::vector<std::uint8_t> preload_;
    std::string buffered_;
    std::size_t buffered_offset_ = 0;
    std::shared_ptr<body_source> rest_;
    std::uint64_t delivered_ = 0;  // body bytes ReadClient handed out
    std::uint64_t max_response_;
    module_output output_;
    std::atomic<bool> client_gone_{false};
    std::function<bool()> client_probe_;
    std::chrono::steady_clock::duration probe_interval_{};
    std::chrono::steady_clock::time_point next_probe_{};
    bool overflowed_ = false;
    std::string log_parameter_;
    metrics_block* metrics_ = nullptr;
    std::optional<gauge_hold> exchange_running_;  // while the module's exchange runs
    output_room* room_ = nullptr;
    bool room_refused_ = false;
    std::uint64_t module_room_ = 0;
    std::vector<void*> lent_blocks_;  // from the shared pool, still the module's  // held for the
                                      // module's own buffer (HSE_REQ_ANSWER_ROOM)
    HSE_SOCKET_WAIT socket_wait_{};
    std::atomic<bool>* asked_ = nullptr;
    EXTENSION_CONTROL_BLOCK block_{};
};

}  // namespace vexu::extension_host
