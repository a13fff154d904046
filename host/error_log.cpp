/*
 * Builds each log line, local time and then the caller's words, as one string and hands it to the
 * log file in a single write.
 */
#include "host/error_log.h"

#include <ctime>

namespace vexu::host {

std::string error_log_time(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    // What is left beyond the whole seconds: 37.123 s gives 37 and 123, and 7 ms is padded to 007.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        time - std::chrono::system_clock::from_time_t(seconds))
                        .count();
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(ms), zone);
    return text;
}

void error_log::write(std::string_view words) {
    if (!file_.enabled()) {
        return;
    }
    std::string line = error_log_time(std::chrono::system_clock::now());
    line += ' ';
    line += words;
    line += '\n';
    file_.write(line);
}

}  // namespace vexu::host
