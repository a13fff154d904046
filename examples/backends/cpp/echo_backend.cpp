// An echo backend on the installed vexu backend library: answers every request
// with the page vexu-echo shows, built from the library's header alone.
//
//   cmake -S examples/backends/cpp -B build-echo && cmake --build build-echo
//   build-echo/echo-backend [PORT]        (0 picks a free port)

#include <vexu/backend/event_server.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vb = vexu::backend;

namespace {

std::string escaped(std::string_view text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

const std::string page_start =
    "<!DOCTYPE html>\n<html><head><title>vexu-echo</title></head><body>\n<h1>vexu-echo</h1>\n";

std::string page_for(const vb::request& req) {
    std::string page = page_start + "<p>Server: " + escaped(req.server) + "</p>\n" +
                       "<p>Client address: " + escaped(req.client_address) + "</p>\n" +
                       "<p>Query text: " + escaped(req.query) + "</p>\n" +
                       "<table>\n<tr><th>Name</th><th>Value</th></tr>\n";
    for (const vb::form_field& field : req.fields) {
        page +=
            "<tr><td>" + escaped(field.name) + "</td><td>" + escaped(field.value) + "</td></tr>\n";
    }
    return page + "</table>\n</body></html>\n";
}

// Called on the server's event threads, several at once: it touches nothing shared.
std::string answer(vb::io_status status, std::string_view payload) {
    vb::request req;
    std::string error = "request length out of range";
    std::string page =
        status == vb::io_status::ok && vb::parse_payload(payload, req, error)
            ? page_for(req)
            : page_start + "<p>Bad request: " + escaped(error) + "</p>\n</body></html>\n";
    return vb::text_record("Content-Type: text/html\r\n") + vb::text_record(page) +
           vb::end_record();
}

}  // namespace

int main(int argc, char** argv) {
    vb::event_server::settings settings;
    settings.port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 9000);
    // The event threads inherit this mask, so the signals wait for sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        vb::event_server server(settings, answer);
        server.start();
        std::printf("listening on %s:%u\n", server.address().c_str(), unsigned(server.port()));
        std::fflush(stdout);
        int signal_number = 0;
        sigwait(&stop, &signal_number);
        server.stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "echo-backend: %s\n", error.what());
        return 1;
    }
    return 0;
}
