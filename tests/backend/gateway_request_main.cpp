// Prints the request the gateway's own message builder makes for a form text and
// a client address: the payload length (int32, little-endian) and the payload, or
// "refused" and exit status 1 for a form the gateway answers 400 itself. The kits'
// test clients are compared with it.
//
//   gateway-request FORM_TEXT CLIENT_ADDRESS

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/request_message.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: gateway-request FORM_TEXT CLIENT_ADDRESS\n", stderr);
        return 2;
    }
    std::vector<char> form(argv[1], argv[1] + std::strlen(argv[1]) + 1);
    const CRequestMessage message = BuildRequestMessage(form.data(), argv[2]);
    if (message.m_nSplit < 0 || std::strcmp(message.FirstField(), "name") != 0) {
        std::fputs("refused\n", stdout);
        return 1;
    }
    const auto length = static_cast<std::uint32_t>(message.PayloadLength());
    const unsigned char prefix[4] = {
        static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    std::fwrite(prefix, 1, 4, stdout);
    std::fwrite(message.Payload(), 1, length, stdout);
    return 0;
}
