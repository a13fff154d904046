/*
 * Lays the split fields and an unsplit copy of the query into one NUL-filled string, from which
 * the payload is later cut by offset.
 */
#include "gateway/request_message.h"

#include <cstring>

#include "gateway/form_data.h"

CRequestMessage BuildRequestMessage(char* pszData, const std::string& strAddress) {
    CRequestMessage message;
    const std::size_t L = static_cast<std::size_t>(DecodeFormData(pszData));
    message.m_nDecoded = L;
    std::string& m = message.m_strMessage;
    // Room for the final length up front, so the two insertions never reallocate.
    m.reserve(3 * L + strAddress.size() + 32);
    m.assign(2 * L + 32, '\0');
    // Copied before the split, which overwrites the separators in pszData.
    const std::string strQuery(pszData, L);
    message.m_nSplit = SplitFormData(pszData);

    std::memcpy(m.data(), pszData, L);
    std::memcpy(m.data() + L + 1, "CGIIP", 5);
    const std::size_t a = strAddress.size();
    m.insert(L + 7, strAddress);
    std::memcpy(m.data() + L + a + 8, "CGIStr", 6);
    m.insert(L + a + 15, strQuery);
    return message;
}

const char* CRequestMessage::Payload() const {
    return ServerName() + std::strlen(ServerName()) + 1;
}

std::int32_t CRequestMessage::PayloadLength() const {
    // With K the server name's length, the payload runs from K + 6 to 2L + 33, past the query's
    // end at 2L + 30 for a 15-character address. "name=demo&x=1" has L = 13 and K = 4: 49 bytes
    // from offset 10.
    return static_cast<std::int32_t>(2 * m_nDecoded + 27 - std::strlen(ServerName()));
}
