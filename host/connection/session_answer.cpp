// What the host answers (its own refusals, a static file, the module's answer)
// and the one writer that sends each, then logs it and hands the connection to
// the keep-alive tail. On the io loop, whichever thread ran the call.
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/empty_body.hpp>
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
    auto response = make_response(std::move(assembled));
    send(std::move(response), req_.body_bytes);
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
    auto content_type = content_type_for(*file);
    if (req_.head) {
        http::response<http::empty_body> response{http::status::ok, 11};
        response.set(http::field::content_type, content_type);
        response.content_length(size);
        return send(std::move(response), 0);
    }
    http::response<http::file_body> response{http::status::ok, 11};
    response.set(http::field::content_type, content_type);
    response.content_length(size);
    response.body() = std::move(body);
    send(std::move(response), size);
}

http::response<answer_body> http_session::make_response(
    extension_host::assembled_response assembled) {
    http::response<answer_body> response;
    response.version(11);
    response.result(assembled.status);
    response.reason(assembled.reason);
    for (auto& field : assembled.fields) {
        response.insert(field.name, field.value);
    }
    req_.body_bytes = 0;
    if (extension_host::status_allows_body(assembled.status)) {
        response.content_length(assembled.body_size());
        if (!req_.head) {
            req_.body_bytes = assembled.body_size();
            response.body() = take_answer_body(assembled);
        }
    }
    return response;
}

void http_session::finish_fields(http::fields& fields) {
    fields.set(http::field::date, current_http_date());
    fields.set(http::field::server, server_field());
    // An unread body would be taken for the next request.
    if (host_.stopping() || body_pending()) {
        req_.keep_alive = false;
    }
    if (!req_.keep_alive) {
        fields.set(http::field::connection, "close");
    } else if (req_.version == 10) {
        fields.set(http::field::connection, "keep-alive");
    }
}

// The one writer. A connection that closed meanwhile (its call outlived it)
// only logs the answer it could not send.
template <class Body>
void http_session::send(http::response<Body> response, std::size_t body_bytes) {
    req_.status = response.result_int();
    req_.body_bytes = body_bytes;
    if (!owner_.write()) {
        req_.answer_room.reset();
        return log_request(req_.status, 0);
    }
    finish_fields(response.base());
    // The message and its serializer, which refers to it, live and go together.
    struct message_writer {
        explicit message_writer(http::response<Body> m)
            : message(std::move(m)), serializer(message) {}
        http::response<Body> message;
        http::serializer<false, Body> serializer;
    };
    auto writer = std::make_shared<message_writer>(std::move(response));
    req_.answer = writer;
    send_rate_.start(host_clock::now());
    write_some(std::move(writer));
}

// The answer goes out piece by piece: each piece within the send timeout, and
// the whole at the minimum send rate once its grace has passed.
template <class Writer>
void http_session::write_some(std::shared_ptr<Writer> writer) {
    arm_with_floor(host_.options().send_timeout, send_rate_);
    auto& serializer = writer->serializer;
    http::async_write_some(socket_, serializer,
                           beast::bind_front_handler(&http_session::on_write_some<Writer>,
                                                     shared_from_this(), std::move(writer)));
}

template <class Writer>
void http_session::on_write_some(std::shared_ptr<Writer> writer, error_code ec, std::size_t bytes) {
    send_rate_.add(bytes);
    if (!ec && !writer->serializer.is_done()) {
        return write_some(std::move(writer));
    }
    on_written(ec);
}

void http_session::on_written(error_code ec) {
    deadline_.disarm();
    // The answer's memory and its room in the budget go back now, not with the
    // next request.
    req_.answer.reset();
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
    host_.journal().record(entry);
    req_.in_flight.reset();
}

}  // namespace vexu::host
