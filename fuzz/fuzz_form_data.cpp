// Form data of any shape through decoding, splitting and the request message: the
// payload that goes to a backend must lie inside the message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gateway/request_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    // The shortest address leaves the payload the least room, the longest the most.
    for (const std::string strAddress : {"", "255.255.255.255"}) {
        std::vector<char> text(pData, pData + nSize);
        text.push_back('\0');
        const CRequestMessage message = BuildRequestMessage(text.data(), strAddress);
        const std::size_t L = message.m_nDecoded;
        if (L > nSize || message.m_strMessage.size() != 3 * L + strAddress.size() + 32) {
            FuzzFail("the message does not have its length");
        }
        if (std::strcmp(message.FirstField(), "name") != 0) {
            continue;
        }
        const char* pBegin = message.m_strMessage.data();
        const char* pEnd = pBegin + message.m_strMessage.size();
        const char* pPayload = message.Payload();
        const std::int32_t nPayload = message.PayloadLength();
        if (pPayload < pBegin || pPayload > pEnd || nPayload < 0 || nPayload > pEnd - pPayload) {
            FuzzFail("the payload passes the end of the message");
        }
    }
    return 0;
}
