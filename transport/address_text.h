// The text of a backend's address as the socket layer reads it: inet_addr's
// conversion, with its one answer (all ones) for text that is no address.
#pragma once

#include <netinet/in.h>

// What inet_addr gives for pszText, in network byte order. Plain dotted decimal
// ("10.0.0.2"), the form a configuration has, is read here at once; every other
// form (octal, hex, fewer parts) goes to inet_addr.
in_addr_t AddressFromText(const char* pszText);
