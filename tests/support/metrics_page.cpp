/*
 * Turns a metrics page into a map from series to value by running it through a Python script, and
 * offers lookups on that map. scrape_until_counted fetches and parses repeatedly until the request
 * counters add up to the expected total or wait_bound has passed.
 */
#include "support/metrics_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace host_test {

metric_samples parse_metrics_page(const std::string& page, const temp_dir& scratch) {
    metric_samples samples;
    scratch.write("metrics.txt", page);
    auto parsed =
        run_program({"/usr/bin/python3", VEXU_PARSE_METRICS, scratch.file("metrics.txt")});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    if (parsed.status != 0) {
        return samples;
    }
    std::istringstream lines(parsed.out);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the last blank, because label values may hold blanks: a{b="x y"} 3 gives the
        // key a{b="x y"} and the value 3.
        auto blank = line.rfind(' ');
        samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return samples;
}

metric_samples scrape_until_counted(const std::function<std::optional<std::string>()>& fetch,
                                    double total, const temp_dir& scratch) {
    const auto limit = std::chrono::steady_clock::now() + wait_bound;
    for (;;) {
        auto page = fetch();
        if (!page) {
            ADD_FAILURE() << "no metrics page";
            return {};
        }
        metric_samples samples = parse_metrics_page(*page, scratch);
        double counted = 0;
        for (const auto& [series, value] : samples) {
            if (series.rfind("vexu_http_requests_total{", 0) == 0) {
                counted += value;
            }
        }
        // Going past the total ends the loop too, and the equality check then fails at once
        // instead of after the time limit.
        if (counted >= total || std::chrono::steady_clock::now() > limit) {
            EXPECT_EQ(counted, total);
            return samples;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

double sample_value(const metric_samples& samples, const std::string& series) {
    auto found = samples.find(series);
    // The -1 sets a missing series apart from one whose value is 0.
    return found != samples.end() ? found->second : -1;
}

metric_samples samples_from(const metric_samples& samples, const std::string& prefix) {
    metric_samples out;
    // Keys are sorted, so those sharing a prefix are adjacent and the loop can stop at the first
    // mismatch.
    for (auto it = samples.lower_bound(prefix);
         it != samples.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        out.insert(*it);
    }
    return out;
}

}  // namespace host_test
