// The answer of the echo backend: the page vexu-echo shows for a request.
#include "echo_answer.h"

#include <string>

namespace vb = vexu::backend;

namespace {

// Makes text from the request fit to stand in the page as plain text. Each input character is
// looked at once and the replacements are not scanned again, so an ampersand is escaped exactly
// once.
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

// Shared by the normal and the error page and only read after it is built. It leaves body and html
// open, so whatever follows must close them.
const std::string page_start =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>vexu-echo</title></head>"
    "<body>\n<h1>vexu-echo</h1>\n";

std::string page_for(const vb::request& req) {
    std::string page = page_start + "<p>Server: " + escaped(req.server) + "</p>\n" +
                       "<p>Client address: " + escaped(req.client_address) + "</p>\n" +
                       "<p>Query text: " + escaped(req.query) + "</p>\n" +
                       "<table>\n<tr><th>Name</th><th>Value</th></tr>\n";
    // One row per field in the order of the request, so a repeated name gets a row each time.
    for (const vb::form_field& field : req.fields) {
        page +=
            "<tr><td>" + escaped(field.name) + "</td><td>" + escaped(field.value) + "</td></tr>\n";
    }
    return page + "</table>\n</body></html>\n";
}

}  // namespace

std::string echo_answer(vb::io_status status, std::string_view payload) {
    vb::request req;
    std::string error = "request length out of range";
    // The payload is parsed only when the status is ok; otherwise error keeps the text set above.
    // The condition is evaluated first, so req is filled before page_for reads it.
    std::string page =
        status == vb::io_status::ok && vb::parse_payload(payload, req, error)
            ? page_for(req)
            : page_start + "<p>Bad request: " + escaped(error) + "</p>\n</body></html>\n";
    return vb::text_record("Content-Type: text/html; charset=utf-8\r\n") + vb::text_record(page) +
           vb::end_record();
}
