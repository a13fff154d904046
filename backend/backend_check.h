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
    // The author's own form texts, as the gateway forwards them (decoded, name=
    // first), sent after the built-in cases.
    std::vector<std::string> forms;
};

struct case_report {
    std::string name;
    std::string request;              // what was sent, in a few words
    std::string answered;             // what came back, in a few words
    std::vector<std::string> faults;  // empty for a clean answer
    bool run = true;  // false after a backend that did not answer within the deadline
};

// One fault and the cases, in order, it showed in.
struct fault_summary {
    std::string fault;
    std::vector<std::string> cases;
};

// Each distinct fault once, in the order first found.
std::vector<fault_summary> distinct_faults(const std::vector<case_report>& reports);

// The framing faults of one answer as the gateway would take it: how it ended,
// and where its header text is. Each starts with a short name of the fault.
std::vector<std::string> framing_faults(const exchange_result& result, long timeout_seconds);

// One line about what the backend answered.
std::string describe_answer(const exchange_result& result);

// Runs every case against the backend, in order. Once an exchange gets no answer
// within the deadline (or no connection), the cases after it are not run: a silent
// backend ends the check within about one deadline.
std::vector<case_report> check_backend(const sockaddr_in& backend, const check_options& options);

}  // namespace vexu::backend
