// Shared pieces of the forwarding handler's tests: the framed pages the handler
// writes, the busy log's numbers, and backend scripts.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "backend/scripted_backend.h"
#include "support/httpd_process.h"

namespace fwd_test {

inline constexpr const char* kPageHeader = "Content-Type: text/html\r\n";

// A framed page with the given text between title and end, as the handler writes it.
inline std::string Page(const std::string& strText) {
    return "<html><head><title>Default MFC Web Server Extension</title></head><body>" + strText +
           "</body></html>";
}

// The numbers at the start of each line of DRIVE/Busy.log, in file order.
inline std::vector<long> BusyNumbers(const host_test::temp_dir& drive) {
    std::istringstream log(drive.read("Busy.log"));
    std::vector<long> numbers;
    std::string strLine;
    while (std::getline(log, strLine)) {
        numbers.push_back(std::strtol(strLine.c_str(), nullptr, 10));
    }
    return numbers;
}

// One configuration section; message is written quoted.
inline std::string Section(const std::string& strName, const std::string& strAddress, long nPort,
                           int nTimeout = 10, int nMaxPending = 3,
                           const std::string& strMessage = "Busy now, try later") {
    return "[" + strName + "]\nserver " + strAddress + " " + std::to_string(nPort) + "\ntimeout " +
           std::to_string(nTimeout) + "\nmaxpending " + std::to_string(nMaxPending) +
           "\nmessage \"" + strMessage + "\"\n";
}

// The usual start of an answer: a pending count of 0 and the request read.
inline vexu::backend::script Accepting() {
    return vexu::backend::script().pending(0).read_request();
}

// A 4-byte little-endian length field followed by the payload.
inline std::string LengthAndPayload(const std::string& strPayload) {
    std::string strOut;
    const auto nLength = static_cast<std::uint32_t>(strPayload.size());
    for (int i = 0; i < 4; ++i) {
        strOut += static_cast<char>((nLength >> (8 * i)) & 0xFF);
    }
    return strOut + strPayload;
}

}  // namespace fwd_test
