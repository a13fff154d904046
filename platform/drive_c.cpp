/*
 * Rebuilds a drive path component by component under the directory named in the environment, or
 * under "." when that is unset or empty. The caller's string is assigned only after the whole path
 * is accepted, so a refusal leaves it as it was.
 */
#include "platform/drive_c.h"

#include <cstdlib>
#include <string_view>

bool MapDrivePath(const char* pszPath, std::string& strMapped) {
    if (pszPath == nullptr) {
        return false;
    }
    std::string_view path(pszPath);
    if (path.size() < 2 || (path[0] != 'c' && path[0] != 'C') || path[1] != ':') {
        return false;
    }
    path.remove_prefix(2);

    const char* pszDrive = std::getenv(kDriveEnvironmentVariable);
    std::string result = (pszDrive != nullptr && *pszDrive != '\0') ? pszDrive : ".";
    bool bHasComponent = false;
    while (!path.empty()) {
        std::size_t end = path.find_first_of("\\/");
        std::string_view component = path.substr(0, end);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
        if (component.empty() || component == ".") {
            continue;
        }
        // Refused even where it would stay inside, as in "c:\a\..\b".
        if (component == ".." || component.find('\0') != std::string_view::npos) {
            return false;
        }
        if (result.back() != '/') {
            result += '/';
        }
        result += component;
        bHasComponent = true;
    }
    // "c:", "c:\" and "c:\." name the directory itself, not a file.
    if (!bHasComponent) {
        return false;
    }
    strMapped = std::move(result);
    return true;
}
