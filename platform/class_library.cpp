/*
 * Looks up fixed texts by number in two constant tables and copies them, placeholders unfilled,
 * into the caller's buffer. Both loaders share one template, so unknown numbers and short buffers
 * are treated alike. The rest is the exception base's defaults and access to errno.
 */
#include "platform/class_library.h"

#include <cerrno>
#include <cstring>

namespace {

struct TextEntry {
    unsigned id;
    const char* text;
};

constexpr TextEntry kMessageTexts[] = {
    {MSG_HTTP_STATUS, "The request ended with HTTP status %d."},
    {MSG_BAD_REQUEST, "Bad request: the command does not take the parameters \"%s\"."},
    {MSG_UNAUTHORIZED, "Unauthorized: this command needs credentials."},
    {MSG_FORBIDDEN, "Forbidden: this command may not be used here."},
    {MSG_NOT_FOUND, "Not found: there is nothing here by that name."},
    {MSG_SERVER_ERROR, "Internal server error: the command failed."},
    {MSG_NOT_IMPLEMENTED, "Not implemented: \"%s\" names no command of this extension."},
};

constexpr TextEntry kModuleStrings[] = {
    {IDS_EXTENSION_DESC, "vexu Extension"},
};

template <std::size_t N>
int CopyText(const TextEntry (&table)[N], unsigned id, char* buffer, int capacity) {
    for (const TextEntry& entry : table) {
        if (entry.id != id) {
            continue;
        }
        // Tested first, since a negative capacity - 1 would turn into a huge size_t below.
        if (capacity <= 0) {
            return 0;
        }
        std::size_t length = std::strlen(entry.text);
        // A capacity of 8 cuts the 14 characters of "vexu Extension" to "vexu Ex" and returns 7.
        if (length > static_cast<std::size_t>(capacity - 1)) {
            length = static_cast<std::size_t>(capacity - 1);
        }
        std::memcpy(buffer, entry.text, length);
        buffer[length] = '\0';
        return static_cast<int>(length);
    }
    // An unknown id leaves the buffer untouched, without even a NUL.
    return 0;
}

}  // namespace

bool CException::FormatErrorText(char* buffer, std::uint32_t capacity, std::uint32_t*) {
    if (capacity > 0) {
        buffer[0] = '\0';
    }
    return false;
}

// The virtual destructor lets this free a derived exception whole; the object must come from new.
void CException::Delete() {
    delete this;
}

int LoadMessageText(unsigned id, char* buffer, int capacity) {
    return CopyText(kMessageTexts, id, buffer, capacity);
}

int LoadModuleString(unsigned id, char* buffer, int capacity) {
    return CopyText(kModuleStrings, id, buffer, capacity);
}

int GetLastError() {
    return errno;
}

void SetLastError(int error) {
    errno = error;
}
