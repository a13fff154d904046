// What the host answers (its own refusals, a static file, the module's answer)
// and the one writer that sends each, then logs it and hands the connection to
// the keep-alive tail. On the io loop, whichever thread ran the call.
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/file_body.hpp>

#include "extension_host/request_outcome.h"
#include "host/connection/read_errors.h"
#include "host/connection/session_parts.h"

namespace vexu::host {

using namespace session_parts;

// A refusal of the host's, or its answer to OPTIONS * (204), with an Allow
// field when allow is not empty.
void http_session::respond_error(unsigned status, std::string_view allow) {
    extension_host::assembled_response answer;
    if (status == 204) {
        answer.status = 204;
        answer.reason = "No Content";
    } else {
        // After a request the host could not make sense of, what follows on the
        // connection cannot be trusted to start a request.
        bool request_was_sound = status == 403 || status == 404 || status == 405 || status == 503;
        req_.keep_alive = req_.keep_alive && request_was_sound && !body_pending();
        if (req_.log_entry.host_cause.empty()) {
            req_.log_entry.host_cause = extension_host::host_refusal_cause(status);
        }
        answer = extension_host::host_error_response(status);
    }
    if (!allow.empty()) {
        answer.fields.push_back({"Allow", std::string(allow)});
    }
    respond(std::move(answer));
}

void http_session::respond_read_error(error_code ec) {
    req_.keep_alive = false;
    if (auto status = read_error_status(ec)) {
        return respond_error(*status);
    }
    close(false);
}

void http_session::respond(extension_host::assembled_response assembled) {
    req_.ticket.reset();  // an unused worker place goes back at once
    const bool has_body = extension_host::status_allows_body(assembled.status);
    const std::size_t body_bytes = has_body && !req_.head ? assembled.body_size() : 0;
    if (!may_write(assembled.status, body_bytes)) {
        return;
    }
    response_head head(out_.head(), assembled.status, assembled.reason);
    for (const auto& field : assembled.fields) {
        head.field(field.name, field.value);
    }
    if (has_body) {
        head.content_length(assembled.body_size());
    }
    finish_head(head);
    if (body_bytes > 0) {
        out_.start(std::move(assembled.body), std::move(assembled.body_block));
    } else {
        out_.start();
    }
    write_some();
}

void http_session::respond_static(const std::string& path) {
    auto file = host_.files()->resolve(path);
    http::file_body::value_type body;
    error_code ec;
    if (file) {
        body.open(file->c_str(), beast::file_mode::scan, ec);
    }
    if (!file || ec) {
        return respond_error(404);
    }
    std::size_t size = static_cast<std::size_t>(body.size());
    if (!may_write(200, req_.head ? 0 : size)) {
        return;
    }
    response_head head(out_.head(), 200, {});
    head.field("Content-Type", content_type_for(*file));
    head.content_length(size);
    finish_head(head);
    if (req_.head) {
        out_.start();
    } else if (auto read = out_.start(std::move(body))) {
        return on_written(read);
    }
    write_some();
}

bool http_session::may_write(unsigned status, std::size_t body_bytes) {
    req_.status = status;
    req_.body_bytes = body_bytes;
    if (owner_.write()) {
        return true;
    }
    req_.answer_room.reset();
    log_request(req_.status, 0);
    return false;
}

void http_session::finish_head(response_head& head) {
    head.lines(date_and_server_lines());
    // An unread body would be taken for the next request.
    if (host_.stopping() || body_pending()) {
        req_.keep_alive = false;
    }
    if (!req_.keep_alive) {
        head.field("Connection", "close");
    } else if (req_.version == 10) {
        head.field("Connection", "keep-alive");
    }
    head.end();
    send_rate_.start(host_clock::now());
}

// The one writer. The answer goes out piece by piece: each piece within the send
// timeout, and the whole at the minimum send rate once its grace has passed.
void http_session::write_some() {
    arm_with_floor(host_.options().send_timeout, send_rate_);
    socket_.async_write_some(out_.pending(), beast::bind_front_handler(&http_session::on_write_some,
                                                                       shared_from_this()));
}

void http_session::on_write_some(error_code ec, std::size_t bytes) {
    send_rate_.add(bytes);
    if (!ec) {
        ec = out_.consume(bytes);
    }
    if (!ec && !out_.done()) {
        return write_some();
    }
    on_written(ec);
}

void http_session::on_written(error_code ec) {
    deadline_.disarm();
    // The answer's memory and its room in the budget go back now, not with the
    // next request.
    out_.clear();
    req_.answer_room.reset();
    if (is_client_gone(ec)) {
        req_.log_entry.host_cause = extension_host::client_closed_cause;
    }
    log_request(req_.status, ec ? 0 : req_.body_bytes);
    after_answer(ec);
}

void http_session::log_request(unsigned status, std::size_t body_bytes) {
    auto& entry = req_.log_entry;
    entry.status = status;
    entry.body_bytes = body_bytes;
    if (entry.time == 0) {
        entry.time = std::time(nullptr);
    }
    host_.journal().record(std::move(entry));
    req_.in_flight.reset();
}

}  // namespace vexu::host
