#include "host/connection/listing_guard.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <string>

#include "frame/form_text.h"

namespace vexu::host {

namespace {

namespace beast = boost::beast;

constexpr std::string_view listing_command = "ListServer";
constexpr std::string_view command_field = "MfcISAPICommand";

// "MfcISAPICommand=NAME&..." names NAME; an unknown NAME falls through to the
// other rules, so only ListServer itself matters here.
bool names_listing_explicitly(std::string_view text) {
    auto equals = text.find('=');
    if (equals == std::string_view::npos ||
        !beast::iequals(text.substr(0, equals), command_field)) {
        return false;
    }
    std::string_view value = text.substr(equals + 1);
    return beast::iequals(value.substr(0, value.find('&')), listing_command);
}

// A GET names a command in front of the first '&' or '?', unless an '=' comes first.
bool names_listing_in_front(std::string_view text) {
    auto separator = text.find_first_of("&?");
    if (separator != std::string_view::npos && separator + 1 == text.size() &&
        text[separator] == '?') {
        text.remove_suffix(1);  // a '?' at the end is dropped, not a separator
        separator = std::string_view::npos;
    }
    std::string_view name = text.substr(0, separator);
    return !text.empty() && name.find('=') == std::string_view::npos &&
           beast::iequals(name, listing_command);
}

}  // namespace

bool names_listing(std::string_view method, std::string_view query, std::string_view body) {
    // The module reads the texts as C strings, so they end at a NUL.
    if (beast::iequals(method, "GET")) {
        std::string_view text = DispatchedFormText(UpToFirstNul(query));
        return names_listing_explicitly(text) || names_listing_in_front(text);
    }
    if (beast::iequals(method, "POST")) {
        return names_listing_explicitly(DispatchedFormText(body)) ||
               beast::iequals(UpToFirstNul(query), listing_command);
    }
    return false;
}

bool listing_allowed(const std::vector<address_range>& from, std::string_view client) {
    if (from.empty()) {
        return true;
    }
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(client), ec);
    return !ec && is_trusted(from, address);
}

}  // namespace vexu::host
