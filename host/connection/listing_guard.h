// Who may see the list of backends: the host recognises a request for the
// module's ListServer command the way the module's dispatch selects it, and
// refuses it to clients outside --listing-from before the module is called.
#pragma once

#include <string_view>
#include <vector>

#include "host/client/client_address.h"

namespace vexu::host {

// Whether the module would run ListServer for this method, URL query and body
// (its first bytes suffice: an explicit command field stands at the start). The
// texts end where the module's dispatch reads them to (frame/form_text.h).
bool names_listing(std::string_view method, std::string_view query, std::string_view body);

// Whether a client address (as the module is given it) may have the listing.
bool listing_allowed(const std::vector<address_range>& from, std::string_view client);

}  // namespace vexu::host
