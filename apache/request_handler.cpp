#include "apache/request_handler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apache/extension_lifecycle.h"
#include "apache/request_body.h"
#include "apache/settings.h"
#include "apache/shared_metrics.h"
#include "extension_host/answer_block.h"
#include "extension_host/answer_budget.h"
#include "extension_host/extension_call.h"
#include "extension_host/request_outcome.h"
#include "extension_host/request_target.h"
#include "extension_host/response_assembly.h"

namespace vexu::apache {

namespace {

using extension_host::answer_budget;

constexpr const char* handler_name = "vexu-extension";

// What the claim found: the mount and what follows it; then what the request
// came to, for its count and its error log line.
struct claim {
    // Points into the mount list of the configuration, which outlives the request.
    const char* mount;
    std::optional<std::string> path_info;
    std::string log_parameter;    // the extension's
    // A view without storage of its own: assign only text that outlives the claim, such as the
    // literals used below.
    std::string_view host_cause;  // see request_outcome
    bool answered = false;        // the extension's answer went out
};

claim* claim_of(request_rec* request) {
    return static_cast<claim*>(ap_get_module_config(request->request_config, &vexu_module));
}

// A pool frees memory without running destructors, so this cleanup releases what the claim's
// strings own.
apr_status_t destroy_claim(void* data) {
    static_cast<claim*>(data)->~claim();
    return APR_SUCCESS;
}

// This child's budget for the answers of all its threads; null without one.
answer_budget* child_budget = nullptr;

apr_status_t end_child_budget(void*) {
    child_budget->~answer_budget();
    child_budget = nullptr;
    return APR_SUCCESS;
}

// No room among the child's answers: 503, which the client may try again soon.
int answer_memory_full(request_rec* request, claim& found) {
    found.host_cause = "answer-memory-full";
    apr_table_setn(request->err_headers_out, "Retry-After", "1");
    return HTTP_SERVICE_UNAVAILABLE;
}

// How often the extension's callbacks look whether the client has left.
constexpr auto client_probe_interval = std::chrono::milliseconds(5);

// A connection whose client closed (or reset) it while the extension ran: its
// socket reads at its end. Bytes waiting (a next request) are no sign of leaving.
bool client_has_left(request_rec* request) {
    apr_socket_t* socket = ap_get_conn_socket(request->connection);
    int at_end = 0;
    if (socket == nullptr || apr_socket_atreadeof(socket, &at_end) != APR_SUCCESS) {
        return false;
    }
    return at_end != 0;
}

// A client that left has no answer coming: the connection is marked aborted, so
// that the filters send nothing, and the access log says 499.
int answer_client_closed(request_rec* request, claim& found) {
    found.host_cause = extension_host::client_closed_cause;
    request->connection->aborted = 1;
    request->connection->keepalive = AP_CONN_CLOSE;
    request->status = static_cast<int>(extension_host::client_closed_status);
    return OK;
}

bool equals_ignoring_case(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// The body limit that applies: VexuMaxBody, and LimitRequestBody when it is lower.
apr_off_t body_limit(request_rec* request) {
    apr_off_t limit = effective_max_body(settings_of(request->server));
    apr_off_t core_limit = ap_get_limit_req_body(request);
    // A core limit of 0 means no limit and must not win the minimum. With VexuMaxBody at 1000, a
    // LimitRequestBody of 0 gives 1000 and one of 500 gives 500.
    return core_limit > 0 ? std::min(limit, core_limit) : limit;
}

extension_host::request_info describe(request_rec* request, const claim& found) {
    extension_host::request_info info;
    info.method = request->method;
    info.query = request->args != nullptr ? request->args : "";
    info.path_info = found.path_info;
    if (const char* type = apr_table_get(request->headers_in, "Content-Type")) {
        info.content_type = type;
    }
    const apr_array_header_t* fields = apr_table_elts(request->headers_in);
    const auto* entries = reinterpret_cast<const apr_table_entry_t*>(fields->elts);
    for (int i = 0; i < fields->nelts; ++i) {
        if (entries[i].key != nullptr) {
            info.headers.push_back(
                {entries[i].key, entries[i].val != nullptr ? entries[i].val : ""});
        }
    }
    info.protocol = request->protocol != nullptr ? request->protocol : "HTTP/1.1";
    info.remote_addr = request->useragent_ip != nullptr ? request->useragent_ip : "";
    info.remote_port = request->useragent_addr != nullptr ? request->useragent_addr->port : 0;
    info.server_name = ap_get_server_name(request);
    info.server_port = static_cast<std::uint16_t>(ap_get_server_port(request));
    info.script_name = found.mount;
    info.server_software = ap_get_server_banner();
    // The server's own CGI variables, made only if the extension asks for one.
    info.more_variables =
        [request, made = false](const std::string& name) mutable -> std::optional<std::string> {
        if (!made) {
            ap_add_common_vars(request);
            made = true;
        }
        const char* value = apr_table_get(request->subprocess_env, name.c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    return info;
}

// Hands the response over to the output filters: status, fields, and the body in
// one piece with its length.
int send_response(request_rec* request, extension_host::assembled_response& response) {
    request->status = static_cast<int>(response.status);
    request->status_line =
        apr_psprintf(request->pool, "%03u %s", response.status, response.reason.c_str());
    // The type guessed from the URL's ".dll" is not the extension's; an answer
    // without Content-Type has none.
    request->content_type = nullptr;
    bool typed = false;
    for (const auto& field : response.fields) {
        if (equals_ignoring_case(field.name.c_str(), "Content-Type")) {
            if (!typed) {
                ap_set_content_type_ex(request, apr_pstrdup(request->pool, field.value.c_str()), 0);
                typed = true;
            }
            continue;
        }
        apr_table_add(request->headers_out, field.name.c_str(), field.value.c_str());
    }
    if (extension_host::status_allows_body(response.status)) {
        ap_set_content_length(request, static_cast<apr_off_t>(response.body_size()));
    }
    apr_bucket_alloc_t* allocator = request->connection->bucket_alloc;
    apr_bucket_brigade* brigade = apr_brigade_create(request->pool, allocator);
    // Transient: a filter that keeps the bytes past this call copies them. The
    // module's handed-over block goes out from where it lies, after the rest.
    const std::string_view block =
        response.body_block ? response.body_block->bytes() : std::string_view{};
    for (std::string_view part : {std::string_view(response.body), block}) {
        if (!part.empty()) {
            APR_BRIGADE_INSERT_TAIL(
                brigade, apr_bucket_transient_create(part.data(), part.size(), allocator));
        }
    }
    APR_BRIGADE_INSERT_TAIL(brigade, apr_bucket_eos_create(allocator));
    claim& found = *claim_of(request);
    found.answered = true;
    apr_status_t status = ap_pass_brigade(request->output_filters, brigade);
    apr_brigade_cleanup(brigade);
    // A client that has gone is no error of the request's.
    if (request->connection->aborted) {
        return answer_client_closed(request, found);
    }
    return status == APR_SUCCESS ? OK : AP_FILTER_ERROR;
}

}  // namespace

void start_child_budget(apr_pool_t* child_pool, server_rec* server) {
    const apr_off_t capacity = effective_max_buffered(settings_of(server));
    if (capacity == 0) {
        return;
    }
    void* memory = apr_palloc(child_pool, sizeof(answer_budget));
    child_budget = new (memory) answer_budget(static_cast<std::uint64_t>(capacity));
    apr_pool_cleanup_register(child_pool, nullptr, end_child_budget, apr_pool_cleanup_null);
}

int claim_mounted_request(request_rec* request) {
    const server_settings& settings = settings_of(request->server);
    if (settings.mounts == nullptr || loaded_extension() == nullptr || request->uri == nullptr) {
        return DECLINED;
    }
    const auto* mounts = reinterpret_cast<const char* const*>(settings.mounts->elts);
    for (int i = 0; i < settings.mounts->nelts; ++i) {
        std::optional<std::string> path_info;
        if (extension_host::match_mount(mounts[i], request->uri, path_info)) {
            void* memory = apr_palloc(request->pool, sizeof(claim));
            auto* found = new (memory) claim{mounts[i], std::move(path_info), {}, {}, false};
            apr_pool_cleanup_register(request->pool, found, destroy_claim, apr_pool_cleanup_null);
            ap_set_module_config(request->request_config, &vexu_module, found);
            request->filename = apr_pstrcat(request->pool, "vexu:", request->uri, nullptr);
            request->handler = handler_name;
            return OK;
        }
    }
    return DECLINED;
}

// OK ends the hook for a claimed request, so the core does not search directories for its label;
// others go on to the usual lookup.
int skip_storage_for_claimed(request_rec* request) {
    return claim_of(request) != nullptr ? OK : DECLINED;
}

int serve_extension_request(request_rec* request) {
    claim* found = claim_of(request);
    if (found == nullptr || request->handler == nullptr ||
        std::strcmp(request->handler, handler_name) != 0) {
        return DECLINED;
    }
    const extension_host::extension_module* extension = loaded_extension();
    if (extension == nullptr) {
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    std::optional<extension_host::gauge_hold> in_flight;
    if (extension_host::metrics_block* metrics = shared_metrics()) {
        in_flight.emplace(metrics->requests_in_flight);
    }

    // The body: its length known before the call, a chunked one read whole.
    auto body = std::make_shared<filter_body>(request);
    apr_off_t limit = body_limit(request);
    std::string head;
    std::string rest;
    apr_off_t total = 0;
    if (apr_table_get(request->headers_in, "Transfer-Encoding") != nullptr) {
        if (apr_status_t status = body->read_all(rest, limit); status != APR_SUCCESS) {
            return ap_map_http_request_error(status, HTTP_BAD_REQUEST);
        }
        total = static_cast<apr_off_t>(rest.size());
        std::size_t ahead = std::min(rest.size(), extension_host::read_ahead_limit);
        head.assign(rest, 0, ahead);
        rest.erase(0, ahead);
    } else {
        if (const char* length = apr_table_get(request->headers_in, "Content-Length")) {
            char* end = nullptr;
            if (apr_strtoff(&total, length, &end, 10) != APR_SUCCESS || *end != '\0' || total < 0) {
                return HTTP_BAD_REQUEST;
            }
        }
        if (total > limit) {
            return HTTP_REQUEST_ENTITY_TOO_LARGE;
        }
        std::size_t ahead =
            std::min(static_cast<std::size_t>(total), extension_host::read_ahead_limit);
        if (apr_status_t status = body->read_fully(head, ahead); status != APR_SUCCESS) {
            return ap_map_http_request_error(status, HTTP_BAD_REQUEST);
        }
    }
    // The block counts bytes in 32 bits, and its largest value means "unknown".
    if (total >= static_cast<apr_off_t>(0xFFFFFFFF)) {
        return HTTP_REQUEST_ENTITY_TOO_LARGE;
    }

    extension_host::request_info info = describe(request, *found);
    info.total_bytes = static_cast<std::uint32_t>(total);
    std::vector<std::uint8_t> preload(head.begin(), head.end());
    bool more = preload.size() + rest.size() < static_cast<std::size_t>(total);
    const auto max_response =
        static_cast<std::uint64_t>(effective_max_response(settings_of(request->server)));
    // A call starts only while a small answer would find room: one that waited
    // here would hold a worker that other requests need. Declared before the
    // call, the room outlives it and every copy of the answer the handler makes.
    std::optional<answer_budget::share> room;
    if (child_budget != nullptr) {
        if (!child_budget->has_room()) {
            if (more) {
                request->connection->keepalive = AP_CONN_CLOSE;
            }
            return answer_memory_full(request, *found);
        }
        // The oldest large answer waits for room as long as Apache waits for a
        // client to take an answer.
        room.emplace(*child_budget, std::chrono::microseconds(request->server->timeout));
    }
    extension_host::extension_call call(std::move(info), std::move(preload), std::move(rest),
                                        more ? body : nullptr, max_response);
    call.set_metrics(shared_metrics());
    if (room) {
        call.set_output_room(&*room);
    }
    call.set_client_probe([request] { return client_has_left(request); }, client_probe_interval);

    DWORD result = HSE_STATUS_ERROR;
    try {
        result = extension->http_extension_proc(call.block());
    } catch (...) {
        result = HSE_STATUS_ERROR;
    }

    found->log_parameter = call.take_log_parameter();
    if (!extension_host::extension_succeeded(result)) {
        found->host_cause = "module-error";
    }

    if (call.client_gone() || request->connection->aborted) {
        return answer_client_closed(request, *found);
    }
    // A body that could not be read is answered as such, whatever the extension
    // made of it.
    if (body->failure() != APR_SUCCESS) {
        request->connection->keepalive = AP_CONN_CLOSE;
        return ap_map_http_request_error(body->failure(), HTTP_BAD_REQUEST);
    }
    if (!extension_host::extension_succeeded(result)) {
        request->connection->keepalive = AP_CONN_CLOSE;
    }
    if (call.overflowed()) {
        found->host_cause = "answer-too-large";
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, request,
                      "vexu: the extension wrote more than %" APR_UINT64_T_FMT " bytes",
                      static_cast<apr_uint64_t>(max_response));
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    if (call.room_refused()) {
        if (room->refused() == answer_budget::refusal::too_large) {
            found->host_cause = "answer-too-large";
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, request,
                          "vexu: the extension's answer is larger than VexuMaxBuffered allows "
                          "one answer (%" APR_UINT64_T_FMT " bytes)",
                          static_cast<apr_uint64_t>(child_budget->largest_answer()));
            return HTTP_INTERNAL_SERVER_ERROR;
        }
        return answer_memory_full(request, *found);
    }
    extension_host::module_output output = call.take_output();
    std::string status_text = output.status_line;
    extension_host::assembled_response response =
        extension_host::assemble_response(std::move(output));
    for (const std::string& note : response.notes) {
        // The error log escapes what it writes itself.
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, request, "vexu: the extension's answer: %s",
                      note.c_str());
    }
    switch (response.fault) {
        case extension_host::assembly_fault::no_output:
            return HTTP_INTERNAL_SERVER_ERROR;
        case extension_host::assembly_fault::bad_status_line:
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, request,
                          "vexu: the extension's status line is not \"NNN text\": \"%s\"",
                          ap_escape_logitem(request->pool, status_text.c_str()));
            return HTTP_INTERNAL_SERVER_ERROR;
        case extension_host::assembly_fault::status_refused:
            return HTTP_INTERNAL_SERVER_ERROR;
        case extension_host::assembly_fault::none:
            break;
    }
    return send_response(request, response);
}

int log_extension_request(request_rec* request) {
    // An internal redirect (an ErrorDocument) ends in another record; the claim
    // is on the first, the final status on the last.
    request_rec* first = request;
    while (first->prev != nullptr) {
        first = first->prev;
    }
    const claim* found = claim_of(first);
    if (found == nullptr) {
        return DECLINED;
    }
    std::string_view cause = found->host_cause;
    if (cause.empty() && !found->answered) {
        cause = extension_host::host_refusal_cause(static_cast<unsigned>(request->status));
    }
    const extension_host::request_outcome outcome{
        request->method != nullptr ? request->method : "",
        static_cast<unsigned>(request->status),
        std::chrono::microseconds(apr_time_now() - first->request_time),
        found->log_parameter,
        cause,
    };
    const extension_host::exchange_report report =
        extension_host::read_report(outcome.log_parameter);
    if (extension_host::metrics_block* metrics = shared_metrics()) {
        extension_host::record_request(*metrics, outcome, report);
    }
    const std::string words = extension_host::failure_words(
        outcome, report, request->useragent_ip != nullptr ? request->useragent_ip : "",
        first->the_request != nullptr ? first->the_request : "");
    if (!words.empty()) {
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, request, "vexu: %s", words.c_str());
    }
    return DECLINED;
}

}  // namespace vexu::apache
