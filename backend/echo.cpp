#include "backend/echo.h"

namespace vexu::backend {

namespace {

std::string answer(std::string_view page) {
    return text_record(echo_header) + text_record(page) + end_record();
}

}  // namespace

std::string render_echo_page(const request& req) {
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta "
        "charset=\"utf-8\"><title>vexu-echo</title></head><body>\n"
        "<h1>vexu-echo</h1>\n";
    page += "<p>Server: " + html_escape(req.server) + "</p>\n";
    page += "<p>Client address: " + html_escape(req.client_address) + "</p>\n";
    page += "<p>Query text: " + html_escape(req.query) + "</p>\n";
    page += "<table>\n<tr><th>Name</th><th>Value</th></tr>\n";
    for (const form_field& field : req.fields) {
        page += "<tr><td>" + html_escape(field.name) + "</td><td>" + html_escape(field.value) +
                "</td></tr>\n";
    }
    page += "</table>\n</body></html>\n";
    return page;
}

std::string render_error_page(std::string_view reason) {
    return "<!DOCTYPE html>\n<html><head><meta "
           "charset=\"utf-8\"><title>vexu-echo</title></head><body>\n"
           "<h1>vexu-echo</h1>\n<p>Bad request: " +
           html_escape(reason) + "</p>\n</body></html>\n";
}

std::string echo_answer(io_status status, std::string_view payload) {
    if (status == io_status::refused) {
        return answer(render_error_page("request length out of range"));
    }
    request req;
    std::string error;
    // parse_payload runs before either page is made, so req or error is filled by then.
    return answer(parse_payload(payload, req, error) ? render_echo_page(req)
                                                     : render_error_page(error));
}

void serve_echo(int fd, std::int32_t pending) {
    std::string greeting;
    append_i32(greeting, pending);
    if (write_all(fd, greeting) != io_status::ok) {
        return;
    }
    std::string payload;
    io_status status = read_request(fd, payload);
    // A refused length is not among these: it still gets an error page.
    if (status == io_status::closed || status == io_status::failed) {
        return;
    }
    // One write: the records leave together instead of waiting on each other's
    // acknowledgements.
    write_all(fd, echo_answer(status, payload));
}

}  // namespace vexu::backend
