#include "transport/address_text.h"

#include <arpa/inet.h>

#include <cstdint>

in_addr_t AddressFromText(const char* pszText) {
    std::uint32_t nAddress = 0;
    const char* p = pszText;
    for (int nPart = 0; nPart < 4; ++nPart) {
        if (nPart > 0 && *p++ != '.') {
            return inet_addr(pszText);
        }
        // A leading 0 makes inet_addr read the part as octal.
        if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9')) {
            return inet_addr(pszText);
        }
        std::uint32_t nValue = 0;
        int nDigits = 0;
        for (; *p >= '0' && *p <= '9' && nDigits < 4; ++p, ++nDigits) {
            nValue = nValue * 10 + static_cast<std::uint32_t>(*p - '0');
        }
        if (nValue > 255) {
            return inet_addr(pszText);
        }
        nAddress = nAddress << 8 | nValue;
    }
    if (*p != '\0') {
        return inet_addr(pszText);
    }
    return htonl(nAddress);
}
