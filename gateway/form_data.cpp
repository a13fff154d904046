/*
 * Turns raw form text into fields in two passes over one buffer. Decoding never lengthens the
 * text, so its write position cannot overtake its read position. The splitter is given decoded
 * text, so an escaped '&' or '=' separates fields just as a plain one does.
 */
#include "gateway/form_data.h"

#include <cstring>

#include "registry/gateway_extension.h"

int HexDigitValue(char ch) {
    int c = static_cast<signed char>(ch);
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c < 'A' ? c - '0' : c - 'A' + 10;
}

std::int32_t DecodeFormData(char* pszText) {
    char* pRead = pszText;
    char* pWrite = pszText;
    while (*pRead != '\0') {
        if (*pRead == '+') {
            *pWrite++ = ' ';
            ++pRead;
        } else if (*pRead == '%' && pRead[1] != '\0' && pRead[2] != '\0') {
            // Digits outside the hex range still end up as one byte: "%zz" gives 16 * 67 + 67 =
            // 1139, and the mask leaves 115, an 's'.
            int nValue = 16 * HexDigitValue(pRead[1]) + HexDigitValue(pRead[2]);
            *pWrite++ = static_cast<char>(static_cast<unsigned char>(nValue & 0xFF));
            pRead += 3;
        } else {
            // Also a '%' that the end of the text cuts short: it and the one byte
            // after it, if any, are kept as they are, and nothing past the NUL is read.
            *pWrite++ = *pRead++;
        }
    }
    *pWrite = '\0';
    // Not the distance written: a decoded NUL ends the text early, so "a%00b" returns 1.
    return static_cast<std::int32_t>(std::strlen(pszText));
}

int SplitFormData(char* pszText) {
    char* p = pszText;
    for (;;) {
        if (*p == '\0') {
            return 1;
        }
        // A name must not be empty, which refuses "=x" and "a=1&&b=2"; an empty value, as in "a=",
        // passes.
        if (*p == '=' || *p == '&') {
            return -1;
        }
        while (*p != '=' && *p != '&' && *p != '\0') {
            ++p;
        }
        if (*p != '=') {
            return -1;
        }
        *p++ = '\0';
        while (*p != '=' && *p != '&' && *p != '\0') {
            ++p;
        }
        if (*p == '=') {
            return -1;
        }
        if (*p == '\0') {
            return 1;
        }
        *p++ = '\0';
    }
}

int CGatewayExtension::SplitFormFields(char* pszText) const {
    return SplitFormData(pszText);
}
