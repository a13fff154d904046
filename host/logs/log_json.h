// The host's log lines as JSON, one object a line, for log pipelines. Keys are
// stable; a key whose value is unknown is left out. Values are written as text
// except the numbers named below; bytes that are not UTF-8 become U+FFFD, so that
// every line parses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "extension_host/request_outcome.h"
#include "host/logs/access_log.h"

namespace vexu::host {

// {"time":"2027-01-04T13:25:17+0000","remote":"10.0.0.7","request":"GET / HTTP/1.1",
//  "method":"GET","status":200,"bytes":2326,"referer":"","user_agent":"curl/7.88",
//  "duration_us":1534,"log_parameter":"server=demo ...","exchange":{"server":"demo",
//  "backend":"127.0.0.1:9000","outcome":"relayed","sent":61,"bytes":58,"us":912}}
// (one line). exchange holds the words of the gateway's report in the log
// parameter (the first of each key), the numbers among them (pending, sent,
// bytes, us) as numbers; it is left out when the parameter has none.
std::string access_entry_json(const access_entry& entry);

// {"time":"2026-12-24T20:31:37.123+0000","client":"10.0.0.7","request":"...",
//  "status":502,"server":"demo","backend":"127.0.0.1:9000","cause":"closed",
//  "bytes":4,"ms":12} (one line); status, pending, bytes and ms are numbers.
std::string error_fields_json(std::string_view time,
                              const std::vector<extension_host::log_field>& fields);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace vexu::host
