/*
 * Maps request paths to files on disk and picks a content type from a file name's ending. The
 * constructor stores the root in canonical form; resolve joins a path to it, puts the result
 * through the same helper and compares the two as text, which works only because realpath made
 * both. Nothing is cached, so each call looks at the file system afresh.
 */
#include "host/connection/static_files.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vexu::host {

namespace {

std::optional<std::string> real_path(const std::string& path) {
    // realpath allocates the result itself when given a null buffer, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

static_files::static_files(const std::string& root) {
    auto resolved = real_path(root);
    if (!resolved || !is_directory(*resolved)) {
        throw std::runtime_error("document root " + root + ": not a directory");
    }
    root_ = *resolved;
    // Stored empty, the root "/" gives resolve the prefix "/"; kept as it is, it would give "//".
    if (root_ == "/") {
        root_.clear();
    }
}

std::optional<std::string> static_files::resolve(std::string_view path) const {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string candidate = root_ + std::string(path);
    if (candidate.back() == '/' || is_directory(candidate)) {
        if (candidate.back() != '/') {
            candidate += '/';
        }
        candidate += "index.html";
    }
    auto resolved = real_path(candidate);
    // The slash ends the prefix at a whole name: with root /srv/www, /srv/www-old/a.txt differs at
    // the ninth character.
    if (!resolved || resolved->compare(0, root_.size() + 1, root_ + "/") != 0 ||
        !is_regular_file(*resolved)) {
        return std::nullopt;
    }
    return resolved;
}

std::string_view content_type_for(std::string_view file_name) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},     {".htm", "text/html"},       {".css", "text/css"},
        {".js", "text/javascript"}, {".txt", "text/plain"},      {".json", "application/json"},
        {".png", "image/png"},      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},      {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
        {".ini", "text/plain"},     {".xml", "application/xml"},
    };
    auto slash = file_name.rfind('/');
    auto dot = file_name.rfind('.');
    // A dot before the last slash belongs to a directory: /v1.2/readme has no extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string_view extension = file_name.substr(dot);
        for (const auto& [ext, type] : types) {
            // Without equal sizes, ".htm" would also match the start of ".html".
            if (extension.size() == ext.size() &&
                strncasecmp(extension.data(), ext.data(), ext.size()) == 0) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

}  // namespace vexu::host
