// vexu-backend-check: sends a backend the requests a gateway sends, typical and
// edge ones, and reports per case what it answered, and each framing fault once
// with its cases. Exits 0 only when no case found a fault.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backend/backend_check.h"
#include "backend/check_report.h"
#include "backend/command_line.h"
#include "backend/wire.h"
#include "program/build_details.h"
#include "program/help_text.h"

namespace {

using vexu::backend::option_value;

std::string usage_text() {
    const vexu::backend::check_options d;
    using vexu::program::with_default;
    return vexu::program::help_text(
        "Usage: vexu-backend-check ADDR:PORT [OPTION]...\n"
        "Checks a backend of the vexu gateway: sends it typical and edge requests as the\n"
        "gateway does, and reports what it answered, and each framing fault once with\n"
        "the cases it showed in. A backend that does not answer one case within the\n"
        "deadline fails the check there: the cases after it are not run.\n"
        "\n",
        {
            {"ADDR:PORT", "the backend (IPv4)"},
            {"--timeout SECONDS",
             with_default("the deadline of each exchange, as the server's timeout in vexu.ini",
                          std::to_string(d.timeout_seconds))},
            {"--server NAME", with_default("the server name in the forms", d.server)},
            {"--form TEXT",
             "also send this form text, as the gateway forwards it (decoded, name= first, "
             "e.g. 'name=shop&item=42'); may be given more than once"},
            {"--json", "print one JSON object instead of the text report"},
            {"-h, --help", "print this text and exit"},
            {"-V, --version", "print the version and the build's details and exit"},
        },
        "\nExit status: 0 every case answered without a fault, 1 a fault in some case (a\n"
        "backend that does not answer or cannot be reached included), 2 bad arguments.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::string_view first = argc < 2 ? "" : argv[1];
        if (first == "--version" || first == "-V") {
            std::fputs(vexu::program::build_details("vexu-backend-check").c_str(), stdout);
            return 0;
        }
        bool help = first == "--help" || first == "-h";
        std::fputs(usage_text().c_str(), help ? stdout : stderr);
        return help ? 0 : 2;
    }
    sockaddr_in backend{};
    if (!vexu::backend::parse_endpoint(argv[1], backend)) {
        std::fprintf(stderr, "vexu-backend-check: not an IPv4 ADDR:PORT: %s\n", argv[1]);
        return 2;
    }
    vexu::backend::check_options options;
    // --json takes no value: the other options come in pairs.
    std::vector<char*> args;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int parsed = vexu::backend::parse_command_line(
        static_cast<int>(args.size()), args.data(), "vexu-backend-check", usage_text(),
        [&](std::string_view arg, const char* value) {
            bool ok = false;
            if (arg == "--timeout") {
                ok = vexu::backend::parse_long(value, 1, 3600, options.timeout_seconds);
            } else if (arg == "--server") {
                options.server = value;
                ok = !options.server.empty() &&
                     options.server.find_first_of("&=") == std::string::npos;
            } else if (arg == "--form") {
                ok = vexu::backend::build_payload(value, "").has_value();
                options.forms.emplace_back(value);
            } else {
                return option_value::unknown;
            }
            return ok ? option_value::good : option_value::bad;
        });
    if (parsed != 0) {
        return parsed == 2 ? 0 : 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const auto reports = vexu::backend::check_backend(backend, options);
    const std::string report =
        json ? vexu::backend::json_report(argv[1], reports) : vexu::backend::text_report(reports);
    std::fputs(report.c_str(), stdout);
    const bool clean = std::all_of(reports.begin(), reports.end(),
                                   [](const auto& r) { return r.run && r.faults.empty(); });
    return clean ? 0 : 1;
}
