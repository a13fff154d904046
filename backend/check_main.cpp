// vexu-backend-check: sends a backend the requests a gateway sends, typical and
// edge ones, and reports per case what it answered and every framing fault.
// Exits 0 only when no case found a fault.

#include <csignal>
#include <cstdio>
#include <string>

#include "backend/backend_check.h"
#include "backend/command_line.h"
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
        "gateway does, and reports what it answered and every framing fault.\n"
        "\n",
        {
            {"ADDR:PORT", "the backend (IPv4)"},
            {"--timeout SECONDS",
             with_default("the deadline of each exchange, as the server's timeout in vexu.ini",
                          std::to_string(d.timeout_seconds))},
            {"--server NAME", with_default("the server name in the forms", d.server)},
            {"-h, --help", "print this text and exit"},
            {"-V, --version", "print the version and the build's details and exit"},
        },
        "\nExit status: 0 no fault, 1 a fault in some case, 2 bad arguments.\n");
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
    int parsed = vexu::backend::parse_command_line(
        argc - 1, argv + 1, "vexu-backend-check", usage_text(),
        [&](std::string_view arg, const char* value) {
            bool ok = false;
            if (arg == "--timeout") {
                ok = vexu::backend::parse_long(value, 1, 3600, options.timeout_seconds);
            } else if (arg == "--server") {
                options.server = value;
                ok = !options.server.empty() &&
                     options.server.find_first_of("&=") == std::string::npos;
            } else {
                return option_value::unknown;
            }
            return ok ? option_value::good : option_value::bad;
        });
    if (parsed != 0) {
        return parsed == 2 ? 0 : 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    std::size_t faults = 0;
    std::size_t faulty_cases = 0;
    const auto reports = vexu::backend::check_backend(backend, options);
    for (const auto& report : reports) {
        std::printf("%s: %s\n", report.name.c_str(),
                    report.faults.empty()
                        ? "ok"
                        : (std::to_string(report.faults.size()) + " fault(s)").c_str());
        std::printf("  sent: %s\n  answered: %s\n", report.request.c_str(),
                    report.answered.c_str());
        for (const std::string& fault : report.faults) {
            std::printf("  FAULT %s\n", fault.c_str());
        }
        faults += report.faults.size();
        faulty_cases += report.faults.empty() ? 0 : 1;
    }
    std::printf("%zu cases, %zu with faults, %zu faults\n", reports.size(), faulty_cases, faults);
    return faults == 0 ? 0 : 1;
}
