// Takes its time, the way a request waiting on a backend does. Query fields:
//   mark=NAME      create <drive>/NAME on entry, so a test knows the call runs
//   order=NAME     append the id field's value to <drive>/NAME on entry: the order
//                  of the calls
//   gate=NAME      wait until <drive>/NAME exists (at most 30 s)
//   ms=N           sleep N milliseconds (at most 30 s)
//   together=N     wait until N calls have come in (at most 30 s); the body says
//                  "together" or "alone"
//   wait_reset=1   wait until the host reports the client gone (an empty
//                  WriteClient fails; at most 30 s)
//   report=NAME    write the results of the header request and WriteClient to
//                  <drive>/NAME ("header=1/0 errno=E write=1/0 errno=E")
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "module_support.h"

namespace {

test_module::lifecycle lifecycle_log;
// Calls that have entered so far; it only grows, so a call that sees N knows that
// N calls were inside at once (none of them can return before it sees N too).
std::atomic<int> arrived{0};
constexpr auto longest_wait = std::chrono::seconds(30);
constexpr auto poll = std::chrono::milliseconds(5);

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

template <class Condition>
bool wait_for(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + longest_wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace

VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
    test_module::append_line(test_module::drive_path("lifecycle.log"), "version");
    return test_module::fill_version(version, "slow test module");
}

VEXU_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    const char* query = ecb->lpszQueryString;
    ++arrived;
    std::string mark = test_module::query_field(query, "mark");
    if (!mark.empty()) {
        test_module::append_line(test_module::drive_path(mark), "running");
    }
    std::string order = test_module::query_field(query, "order");
    if (!order.empty()) {
        test_module::append_line(test_module::drive_path(order),
                                 test_module::query_field(query, "id"));
    }
    std::string gate = test_module::query_field(query, "gate");
    if (!gate.empty()) {
        wait_for([&] { return exists(test_module::drive_path(gate)); });
    }
    long ms = test_module::query_number(query, "ms", 0);
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 30000L)));
    }
    std::string body = "slept\n";
    long together = test_module::query_number(query, "together", 0);
    if (together > 0) {
        body = wait_for([&] { return arrived.load() >= together; }) ? "together\n" : "alone\n";
    }

    if (test_module::query_number(query, "wait_reset", 0) != 0) {
        wait_for([&] {
            DWORD none = 0;
            return !ecb->WriteClient(ecb->ConnID, const_cast<char*>(""), &none, 0);
        });
    }

    errno = 0;
    BOOL header = ecb->ServerSupportFunction(
        ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("200 OK"), nullptr,
        reinterpret_cast<LPDWORD>(const_cast<char*>("Content-Type: text/plain\r\n")));
    int header_errno = errno;
    std::string all = "\r\n" + body;
    DWORD size = static_cast<DWORD>(all.size());
    errno = 0;
    BOOL write = ecb->WriteClient(ecb->ConnID, all.data(), &size, 0);
    int write_errno = errno;
    std::string report = test_module::query_field(query, "report");
    if (!report.empty()) {
        test_module::append_line(
            test_module::drive_path(report),
            "header=" + std::to_string(header) + " errno=" + std::to_string(header_errno) +
                " write=" + std::to_string(write) + " errno=" + std::to_string(write_errno));
    }
    return HSE_STATUS_SUCCESS;
}

VEXU_EXPORT BOOL TerminateExtension(DWORD) {
    test_module::append_line(test_module::drive_path("lifecycle.log"), "terminate");
    return TRUE;
}
