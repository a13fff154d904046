/*
 * A request target is taken apart from the outside in: scheme and host are cut off, then the
 * fragment, then the query, and what is left is the path. A path already in normal form is copied
 * as it is; another one is percent-decoded first and split into segments after that, so an escaped
 * dot or slash counts like a plain one. Mount matching is a separate step that compares bytes and
 * expects a path of that normalised form.
 */
#include "extension_host/request_target.h"

#include <vector>

namespace vexu::extension_host {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One bad escape fails the whole text. Only '%' is special: a '+' stays a '+'.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: "%4" has size 2 and fails at i = 0, while "%41" has size 3
        // and gives 'A'.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        int high = hex_value(text[i + 1]);
        int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        char c = static_cast<char>(high * 16 + low);
        if (c == '\0') {
            return std::nullopt;
        }
        out += c;
        i += 2;
    }
    return out;
}

// Removes "." and ".." segments and empty segments; keeps a trailing slash.
std::string remove_dot_segments(std::string_view path, bool& escapes_root) {
    // These are views of path, joined again below: "a/./b/.." keeps only "a" and gives "/a/". A
    // ".." with nothing left to remove sets escapes_root and the walk goes on, so "../x" still
    // gives "/x".
    std::vector<std::string_view> segments;
    bool trailing_slash = false;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        bool last = slash == std::string_view::npos;
        if (segment == "..") {
            if (segments.empty()) {
                escapes_root = true;
            } else {
                segments.pop_back();
            }
            trailing_slash = true;
        } else if (segment.empty() || segment == ".") {
            trailing_slash = true;
        } else {
            segments.push_back(segment);
            trailing_slash = !last;
        }
    }
    std::string out;
    for (auto segment : segments) {
        out += '/';
        out += segment;
    }
    if (out.empty() || trailing_slash) {
        out += '/';
    }
    return out;
}

// Whether the path ("/...") is its own decoded, normalised form: no escape, no
// empty segment but the last, no "." or "..". That is the usual request's path,
// taken as it is.
bool is_normal_path(std::string_view path) {
    std::size_t segment = 1;  // where the current segment starts
    // i runs to the size itself so that the last segment is checked too; only that one may be
    // empty, as in "/a/".
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') {
            if (path[i] == '%') {
                return false;
            }
            continue;
        }
        std::string_view name = path.substr(segment, i - segment);
        if ((name.empty() && i < path.size()) || name == "." || name == "..") {
            return false;
        }
        segment = i + 1;
    }
    return true;
}

}  // namespace

std::optional<request_target> parse_request_target(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && target.substr(0, scheme.size()) == scheme) {
            target.remove_prefix(scheme.size());
            auto slash = target.find_first_of("/?");
            if (slash == std::string_view::npos) {
                target = "/";
            } else if (target[slash] == '?') {
                return std::nullopt;
            } else {
                target.remove_prefix(slash);
            }
            break;
        }
    }
    if (target.empty() || target.front() != '/') {
        return std::nullopt;
    }
    // The fragment goes before the query is looked for, so a '?' after the '#' starts no query.
    if (auto hash = target.find('#'); hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    request_target result;
    if (auto question = target.find('?'); question != std::string_view::npos) {
        result.query = target.substr(question + 1);
        result.has_query = true;
        target = target.substr(0, question);
    }
    if (is_normal_path(target)) {
        result.path = std::string(target);
        return result;
    }
    // For "/a/%2e%2e/b" the decoded text is "a/../b" and the path "/b".
    auto decoded = percent_decode(target.substr(1));
    if (!decoded) {
        return std::nullopt;
    }
    result.path = remove_dot_segments(*decoded, result.escapes_root);
    return result;
}

bool match_mount(std::string_view mount, std::string_view path,
                 std::optional<std::string>& path_info) {
    path_info.reset();
    // The general case below would refuse "/x" under "/", since the rest "x" has no slash in
    // front.
    if (mount == "/") {
        if (path != "/") {
            path_info = std::string(path);
        }
        return true;
    }
    if (path.substr(0, mount.size()) != mount) {
        return false;
    }
    std::string_view rest = path.substr(mount.size());
    if (rest.empty()) {
        return true;
    }
    // The mount must end at a segment border: "/app" takes "/app/x" with path info "/x", but not
    // "/apple".
    if (rest.front() != '/') {
        return false;
    }
    path_info = std::string(rest);
    return true;
}

}  // namespace vexu::extension_host
