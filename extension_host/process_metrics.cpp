#include "extension_host/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

namespace vexu::extension_host {

namespace {

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void series(std::string& out, const char* name, const char* type, const char* help, double value) {
    out += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n' +
           name + ' ' + number(value) + '\n';
}

// The fields of /proc/self/stat after the command's name, which may hold blanks
// and parentheses of its own: field 3 (the state) is the first.
std::vector<std::string> stat_fields() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        return {};
    }
    std::istringstream rest(text.substr(name_end + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

std::optional<double> boot_time() {
    std::ifstream file("/proc/stat");
    for (std::string key; file >> key;) {
        if (key == "btime") {
            double seconds = 0;
            if (file >> seconds) {
                return seconds;
            }
            return std::nullopt;
        }
        file.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

std::optional<double> open_descriptors() {
    std::error_code ec;
    double count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    if (ec) {
        return std::nullopt;
    }
    return count - 1;  // the directory's own, open while it is read
}

}  // namespace

std::string process_metrics_text() {
    std::string out;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // Numbered as proc(5) numbers them, from field 3 on.
    const std::vector<std::string> fields = stat_fields();
    auto field = [&](std::size_t number) { return std::stod(fields.at(number - 3)); };
    if (fields.size() >= 22 && ticks > 0) {
        series(out, "process_cpu_seconds_total", "counter",
               "User and system CPU time spent, in seconds.", (field(14) + field(15)) / ticks);
        series(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               field(23));
        series(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               field(24) * page);
        if (auto boot = boot_time()) {
            series(out, "process_start_time_seconds", "gauge",
                   "Start time of the process since the epoch, in seconds.",
                   *boot + field(22) / ticks);
        }
    }
    if (auto open = open_descriptors()) {
        series(out, "process_open_fds", "gauge", "Open file descriptors.", *open);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        series(out, "process_max_fds", "gauge", "Most open file descriptors allowed.",
               static_cast<double>(limit.rlim_cur));
    }
    return out;
}

}  // namespace vexu::extension_host
