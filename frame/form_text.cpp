#include "frame/form_text.h"

std::string_view UpToFirstNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

std::string_view DispatchedFormText(std::string_view received) {
    while (received.size() > 1 &&
           (received.back() == ' ' || received.back() == '\r' || received.back() == '\n')) {
        received.remove_suffix(1);
    }
    return UpToFirstNul(received);
}
