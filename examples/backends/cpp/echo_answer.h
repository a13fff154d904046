// The echo backend's answer to one request, apart from the server so that a unit
// test can call it: the page vexu-echo shows, as records.
#pragma once

#include <vexu/backend/wire.h>

#include <string>
#include <string_view>

// status is io_status::ok with the whole payload, or io_status::refused for a
// request length the server does not take. Called on the server's event threads,
// several at once: it touches nothing shared.
std::string echo_answer(vexu::backend::io_status status, std::string_view payload);
