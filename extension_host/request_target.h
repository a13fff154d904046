// The request target of an HTTP request: its decoded, normalised path and its raw
// query, and the split of a path into a mount and the path info after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexu::extension_host {

struct request_target {
    std::string path;   // percent-decoded, dot segments removed, starts with '/'
    std::string query;  // as sent, without the '?'
    bool has_query = false;
    bool escapes_root = false;  // a ".." went above "/"; such a path names nothing
};

// Origin form ("/p?q") or absolute form ("http://host/p?q"); nullopt for anything
// else, a bad percent escape, or an encoded NUL.
std::optional<request_target> parse_request_target(std::string_view target);

// Whether path is under mount (equal to it, or mount + "/..."); path_info gets
// what follows the mount (nullopt when nothing does).
bool match_mount(std::string_view mount, std::string_view path,
                 std::optional<std::string>& path_info);

}  // namespace vexu::extension_host
