// Form data as the gateway receives it: URL-decoding and cutting into fields, both
// in place in the request's own buffer, without allocation.
#pragma once

#include <cstdint>

// The value of a hexadecimal digit. Any other character c, taken as a signed 8-bit
// number, gives c - 48 below 'A' and c - 55 from 'A' on, so "%zz" still gives a byte.
int HexDigitValue(char ch);

// Decodes '+' and "%xy" escapes in place and ends the text with a NUL. Returns the
// length of the decoded text up to its first NUL (a "%00" ends it early).
std::int32_t DecodeFormData(char* pszText);

// Cuts decoded text into name, NUL, value, NUL, ... by replacing each '=' and '&'
// as the scan meets them. 1 for the empty text or pairs name=value joined by single
// '&' (one final '&' allowed); -1 for anything else, with the separators before the
// fault already replaced.
int SplitFormData(char* pszText);
