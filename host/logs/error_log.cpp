/*
 * Writes the error log's lines: the local time with milliseconds, then the fields in the order
 * given, as text words or as one JSON object. Both forms share the time text, and a log that is
 * off returns before the clock is read.
 */
#include "host/logs/error_log.h"

#include <ctime>

#include "host/logs/log_json.h"
#include "platform/log_parameter.h"

namespace vexu::host {

std::string error_log_time(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    // The part of the second that to_time_t drops: 37.123 s leaves 123.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        time - std::chrono::system_clock::from_time_t(seconds))
                        .count();
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // Formatted apart from the date, because the milliseconds go between the seconds and the
    // offset.
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(ms), zone);
    return text;
}

void error_log::write(const std::vector<extension_host::log_field>& fields) {
    if (!file_.enabled()) {
        return;
    }
    const std::string time = error_log_time(std::chrono::system_clock::now());
    if (format_ == log_format::json) {
        return file_.write(error_fields_json(time, fields));
    }
    std::string line = time;
    for (const extension_host::log_field& field : fields) {
        AppendLogWord(line, field.key, field.value);
    }
    line += '\n';
    file_.write(line);
}

}  // namespace vexu::host
