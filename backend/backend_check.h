// The backend checker: a set of typical and edge requests sent to a backend as
// the gateway sends them, and every framing fault found in the answers.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

#include "backend/protocol_client.h"

namespace vexu::backend {

struct check_options {
    long timeout_seconds = 10;     // the exchange's deadline, as the server's timeout
    std::string server = "check";  // the server name of the forms
};

struct case_report {
    std::string name;
    std::string request;              // what was sent, in a few words
    std::string answered;             // what came back, in a few words
    std::vector<std::string> faults;  // empty for a clean answer
};

// The framing faults of one answer as the gateway would take it: how it ended,
// and where its header text is. Each starts with a short name of the fault.
std::vector<std::string> framing_faults(const exchange_result& result, long timeout_seconds);

// One line about what the backend answered.
std::string describe_answer(const exchange_result& result);

// Runs every case against the backend, in order.
std::vector<case_report> check_backend(const sockaddr_in& backend, const check_options& options);

}  // namespace vexu::backend
