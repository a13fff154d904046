/*
 * Builds the JSON lines of the access and error logs. Client and module text passes through
 * valid_utf8, which steps along it with sequence_length, and field_value decides which words
 * become numbers. line_of ends each object with the newline that separates entries.
 */
#include "host/logs/log_json.h"

// Boost.JSON's implementation, compiled into this one file.
#include <boost/json/src.hpp>
#include <charconv>
#include <cstdint>
#include <ctime>

#include "platform/log_parameter.h"

namespace vexu::host {

namespace json = boost::json;

namespace {

// The words of the gateway's report (gateway/exchange_report.h).
bool is_report_key(std::string_view key) {
    // Words with other keys stay out of exchange and appear only within log_parameter.
    return key == "server" || key == "backend" || key == "outcome" || key == "cause" ||
           key == "pending" || key == "sent" || key == "bytes" || key == "us" ||
           key == "busylog-lost";
}

bool is_number_key(std::string_view key) {
    return key == "status" || key == "pending" || key == "sent" || key == "bytes" || key == "us" ||
           key == "ms";
}

// A number where the key is one and the text is a whole decimal; text otherwise.
json::value field_value(std::string_view key, std::string_view text) {
    std::int64_t n = 0;
    if (is_number_key(key)) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The whole text must be used up: "58" becomes the number 58, but "58x" stays text, as
        // does a value too large for 64 bits.
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
            return n;
        }
    }
    return json::string(valid_utf8(text));
}

std::string line_of(const json::object& object) {
    // Serializing escapes control characters, so a newline inside a value cannot split the line.
    std::string line = json::serialize(object);
    line += '\n';
    return line;
}

// The length of the UTF-8 sequence at the start of text, 0 when it is not one.
std::size_t sequence_length(std::string_view text) {
    // char may be signed, and the comparisons below need byte values from 0 to 255.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unchecked, so text must not be empty; valid_utf8 calls this only while
    // bytes remain.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The smallest code point that needs a sequence this long. E0 80 AF decodes to 0x2F, below
    // 0x800, and is refused.
    std::uint32_t low = 0;
    std::uint32_t code = 0;
    // C0 and C1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, low = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, low = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, low = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each following byte adds six bits: C3 A9 starts with code 3, then 3 << 6 | 0x29 gives
        // 0xE9.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode are not UTF-8.
    if (code < low || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return 0;
    }
    return length;
}

std::string iso_time(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = sequence_length(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, since the next may start a good sequence: E2 followed by
            // "A" gives U+FFFD and "A", and a cut-off E2 82 gives U+FFFD twice.
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

std::string access_entry_json(const access_entry& entry) {
    json::object object;
    object["time"] = iso_time(entry.time);
    object["remote"] = valid_utf8(entry.remote);
    object["request"] = valid_utf8(entry.request_line);
    object["method"] = valid_utf8(entry.method);
    object["status"] = entry.status;
    object["bytes"] = entry.body_bytes;
    object["referer"] = valid_utf8(entry.referer);
    object["user_agent"] = valid_utf8(entry.user_agent);
    object["duration_us"] = entry.duration.count();
    object["log_parameter"] = valid_utf8(entry.log_parameter);
    json::object exchange;
    VisitLogWords(entry.log_parameter, [&](std::string_view key, std::string_view value) {
        // The first word of a key wins; later ones are ignored here.
        if (is_report_key(key) && !exchange.contains(key)) {
            exchange[key] = field_value(key, value);
        }
        return true;
    });
    if (!exchange.empty()) {
        object["exchange"] = std::move(exchange);
    }
    return line_of(object);
}

std::string error_fields_json(std::string_view time,
                              const std::vector<extension_host::log_field>& fields) {
    json::object object;
    object["time"] = time;
    for (const extension_host::log_field& field : fields) {
        // Here a repeated key takes its last value, unlike in exchange.
        object[field.key] = field_value(field.key, field.value);
    }
    return line_of(object);
}

}  // namespace vexu::host
