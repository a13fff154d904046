#include "backend/check_report.h"

#include <algorithm>
#include <cstdio>

namespace vexu::backend {

namespace {

struct counts {
    std::size_t with_faults = 0;
    std::size_t not_run = 0;
};

counts count(const std::vector<case_report>& reports) {
    counts c;
    for (const case_report& report : reports) {
        c.with_faults += report.faults.empty() ? 0 : 1;
        c.not_run += report.run ? 0 : 1;
    }
    return c;
}

// The numbers (from 1) of a case's faults among the distinct ones.
std::vector<std::size_t> fault_numbers(const case_report& report,
                                       const std::vector<fault_summary>& faults) {
    std::vector<std::size_t> numbers;
    for (const std::string& fault : report.faults) {
        auto found = std::find_if(faults.begin(), faults.end(),
                                  [&](const fault_summary& s) { return s.fault == fault; });
        numbers.push_back(static_cast<std::size_t>(found - faults.begin()) + 1);
    }
    return numbers;
}

template <class Item, class Show>
std::string joined(const std::vector<Item>& items, const char* separator, Show show) {
    std::string out;
    for (const Item& item : items) {
        if (&item != &items.front()) {
            out += separator;
        }
        out += show(item);
    }
    return out;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace

std::string text_report(const std::vector<case_report>& reports) {
    const auto faults = distinct_faults(reports);
    std::string out;
    for (const case_report& report : reports) {
        std::string verdict = !report.run ? "not run" : report.faults.empty() ? "ok" : "faults ";
        if (!report.faults.empty()) {
            verdict += joined(fault_numbers(report, faults), ", ",
                              [](std::size_t n) { return std::to_string(n); });
        }
        out += report.name + ": " + verdict + "\n  sent: " + report.request +
               "\n  answered: " + report.answered + "\n";
    }
    for (std::size_t i = 0; i < faults.size(); ++i) {
        out += "FAULT " + std::to_string(i + 1) + ": " + faults[i].fault + "\n  in " +
               std::to_string(faults[i].cases.size()) + " case(s): " +
               joined(faults[i].cases, "; ", [](const std::string& s) { return s; }) + "\n";
    }
    const counts c = count(reports);
    out += std::to_string(reports.size()) + " cases, " + std::to_string(c.with_faults) +
           " with faults, " + std::to_string(faults.size()) + " distinct faults, " +
           std::to_string(c.not_run) + " not run\n";
    return out;
}

std::string json_report(const std::string& backend, const std::vector<case_report>& reports) {
    const auto faults = distinct_faults(reports);
    const counts c = count(reports);
    std::string out = "{\"backend\":" + json_string(backend) +
                      ",\"ok\":" + (faults.empty() && c.not_run == 0 ? "true" : "false") +
                      ",\"cases\":[";
    out += joined(reports, ",", [&](const case_report& r) {
        return "{\"name\":" + json_string(r.name) + ",\"sent\":" + json_string(r.request) +
               ",\"answered\":" + json_string(r.answered) +
               ",\"run\":" + (r.run ? "true" : "false") + ",\"faults\":[" +
               joined(fault_numbers(r, faults), ",",
                      [](std::size_t n) { return std::to_string(n - 1); }) +
               "]}";
    });
    out += "],\"faults\":[";
    out += joined(faults, ",", [](const fault_summary& f) {
        return "{\"fault\":" + json_string(f.fault) + ",\"cases\":[" +
               joined(f.cases, ",", json_string) + "]}";
    });
    out += "],\"counts\":{\"cases\":" + std::to_string(reports.size()) +
           ",\"with_faults\":" + std::to_string(c.with_faults) +
           ",\"distinct_faults\":" + std::to_string(faults.size()) +
           ",\"not_run\":" + std::to_string(c.not_run) + "}}\n";
    return out;
}

}  // namespace vexu::backend
