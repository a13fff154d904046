#include "transport/address_text.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

// The conversion must agree with inet_addr on every text: the dotted decimal it
// reads itself and each form it leaves to inet_addr.
TEST(AddressText, AgreesWithInetAddr) {
    const char* const texts[] = {
        "127.0.0.1", "10.0.0.2", "0.0.0.0", "255.255.255.255", "192.168.100.250", "1.2.3.4",
        // Not plain dotted decimal: octal and hex parts, fewer parts, a part too
        // large, signs, blanks, junk and the empty text.
        "010.0.0.1", "1.2.3.04", "00.0.0.0", "0x7f.0.0.1", "127.1", "2130706433", "1.2.3",
        "256.1.1.1", "1.2.3.256", "1.2.3.1000", "1.2.3.4.5", "1.2.3.4 ", " 1.2.3.4", "1.2.3.",
        ".1.2.3", "1..2.3", "+1.2.3.4", "1.2.3.-4", "localhost", "", "1.2.3.4x", "9999.1.1.1"};
    for (const char* pszText : texts) {
        EXPECT_EQ(AddressFromText(pszText), inet_addr(pszText)) << '"' << pszText << '"';
    }
}

}  // namespace
