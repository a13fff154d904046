/*
 * Sorts a request by elimination, the first rule that applies deciding: header checks, target
 * parsing, the module's mount, then files.
 */
#include "host/connection/request_intake.h"

namespace vexu::host {

namespace http = boost::beast::http;

request_intake take_in(const request_header& request, const host_fields& fields, bool chunked,
                       std::string_view mount, bool serves_files) {
    // 204 is nonzero too, so OPTIONS * also leaves here.
    if (unsigned refusal = request_refusal(request, fields, chunked)) {
        return host_answer{refusal, refusal == 204 ? server_options_allow : std::string_view()};
    }
    auto target = extension_host::parse_request_target(request.target());
    if (!target) {
        return host_answer{400, {}};
    }
    std::optional<std::string> path_info;
    // With escapes_root set, the mount is not tried and the 404 below answers.
    if (!target->escapes_root && extension_host::match_mount(mount, target->path, path_info)) {
        return extension_request{std::move(*target), std::move(path_info)};
    }
    if (!serves_files || target->escapes_root) {
        return host_answer{404, {}};
    }
    // Requests for the module have left by now, so a POST gets 405 only outside the mount.
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        return host_answer{405, "GET, HEAD"};
    }
    return static_file{std::move(target->path)};
}

}  // namespace vexu::host
