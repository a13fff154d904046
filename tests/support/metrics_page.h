// A metrics page read with the Prometheus client's own parser (python3 and
// parse_metrics.py beside this file): every sample under its series, written
// name{k="v",...} with the labels sorted. A page the parser refuses is a test
// failure and gives no samples.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/httpd_process.h"

namespace host_test {

using metric_samples = std::map<std::string, double>;

metric_samples parse_metrics_page(const std::string& page, const temp_dir& scratch);

// The sample's value, -1 when the page has no such series.
double sample_value(const metric_samples& samples, const std::string& series);

// The samples whose series begins with prefix (a name and the start of a label).
metric_samples samples_from(const metric_samples& samples, const std::string& prefix);

// Two section names that pass the room a server's counters have for a name, alike
// in their first bytes and with a two-byte character where the room ends.
inline const std::string long_name_one = std::string(62, 'a') + "\xc3\xa9one";
inline const std::string long_name_two = std::string(62, 'a') + "\xc3\xa9two";
inline const std::string long_name_query_one = std::string(62, 'a') + "%C3%A9one";
inline const std::string long_name_query_two = std::string(62, 'a') + "%C3%A9two";

// Fetches and parses the page until its vexu_http_requests_total samples add up
// to total (a request is counted once its answer has gone out), within the wait
// bound; a test failure unless they then do. fetch gives nullopt when no page came.
metric_samples scrape_until_counted(const std::function<std::optional<std::string>()>& fetch,
                                    double total, const temp_dir& scratch);

}  // namespace host_test
