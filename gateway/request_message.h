// The request message that the gateway sends to a backend, built from the form data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Members: gateway/request_message.cpp.
struct CRequestMessage {
    // The split fields, "CGIIP", the client address, "CGIStr", the decoded text
    // and NUL fill, each part followed by a NUL.
    std::string m_strMessage;
    // Length of the decoded form data.
    std::size_t m_nDecoded = 0;
    // Result of splitting the form data: negative for malformed text.
    int m_nSplit = 0;

    // The first field: "name" on every path that reaches a backend.
    const char* FirstField() const { return m_strMessage.c_str(); }
    // The second field, the server name, when the first is "name".
    const char* ServerName() const { return m_strMessage.c_str() + 5; }
    // What goes to the backend: the message without "name", the server name and
    // their NULs, cut to 2L + 27 - K bytes.
    const char* Payload() const;
    std::int32_t PayloadLength() const;
};

// Decodes and splits pszData in place (NUL-terminated) and builds the message with
// the client address strAddress (at most 15 characters).
CRequestMessage BuildRequestMessage(char* pszData, const std::string& strAddress);
