// Where a request's form data ends. The request cycle trims the blanks, CR and LF
// at the end of what was received (the first character always stays), and from
// then on the text is a C string: it ends at its first NUL. Dispatch reads exactly
// this text; a host that screens commands before the module runs must read the same.
#pragma once

#include <string_view>

// The form data as dispatch reads it, from the bytes received: a POST's body as
// it came, a GET's query as the host hands it over, a C string (UpToFirstNul).
std::string_view DispatchedFormText(std::string_view received);

// A text handed over as a C string (a GET's or a POST's URL query): up to its
// first NUL.
std::string_view UpToFirstNul(std::string_view text);
