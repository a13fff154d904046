// The one intake of a request whose header has been read: the host refuses it,
// serves a static file, or calls the module. A pure function of the header and
// of what the host serves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "extension_host/request_target.h"
#include "host/connection/request_checks.h"

namespace vexu::host {

// Answered by the host itself: 204 answers OPTIONS *, 405 a method a file does
// not take; allow: their Allow field.
struct host_answer {
    unsigned status = 0;
    std::string_view allow;
};

struct static_file {
    std::string path;  // normalised, under the document root
};

struct extension_request {
    extension_host::request_target target;
    std::optional<std::string> path_info;
};

using request_intake = std::variant<host_answer, static_file, extension_request>;

// fields: the header's own, as find_host_fields finds them; chunked: the parser
// frames the body as chunked; mount: where the module is served; serves_files: a
// document root is set.
request_intake take_in(const request_header& request, const host_fields& fields, bool chunked,
                       std::string_view mount, bool serves_files);

}  // namespace vexu::host
