// Static files under the document root. A path that would leave the root, through
// ".." or a symbolic link, names nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexu::host {

class static_files {
  public:
    // root must exist; throws std::runtime_error otherwise.
    explicit static_files(const std::string& root);

    // The regular file that a normalised request path names (a directory stands
    // for its index.html), or nullopt.
    std::optional<std::string> resolve(std::string_view path) const;

    const std::string& root() const { return root_; }

  private:
    std::string root_;  // real path, no trailing slash
};

// Content type by file name extension.
std::string_view content_type_for(std::string_view file_name);

}  // namespace vexu::host
