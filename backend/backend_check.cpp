#include "backend/backend_check.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "backend/wire.h"
#include "extension_host/response_assembly.h"

namespace vexu::backend {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t header_piece = 512;
// The real client address of every request, and the one a form forges.
constexpr const char* real_address = "192.0.2.77";
constexpr const char* forged_address = "198.51.100.99";

struct check_case {
    std::string name;
    std::string query;
    bool leave_after_pending = false;
    bool slow_reader = false;
};

// The limit counts input bytes, not output: 80 unprintable bytes can give 320 characters, and a
// cut text gets three dots more. Quotes and backslashes are escaped because some callers put the
// result between quotes.
std::string printable(std::string_view text, std::size_t most = 80) {
    std::string out;
    for (char ch : text.substr(0, most)) {
        // Where char is signed, a byte such as 0xe9 would be negative and print as more than two
        // hex digits.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    if (text.size() > most) {
        out += "...";
    }
    return out;
}

std::vector<check_case> cases_for(const check_options& options) {
    const std::string& server = options.server;
    const std::string name = "name=" + server;
    std::string many = name;
    for (int i = 0; i < 1000; ++i) {
        many += "&f" + std::to_string(i) + "=v" + std::to_string(i);
    }
    std::vector<check_case> cases = {
        {"plain form", name + "&k=v"},
        {"empty form", name},
        {"trailing &", name + "&"},
        {"empty value, repeated names", name + "&k=&k=2&k=3"},
        {"many fields (1000)", many},
        {"large value (1 MiB)", name + "&big=" + std::string(1 << 20, 'x')},
        {"bytes that are not UTF-8", name + "&latin=caf\xe9&ctl=\x01\x7f"},
        {"forged CGIIP field", name + "&CGIIP=" + forged_address + "&CGIStr=forged"},
        {"gateway leaves after the pending count", name, true},
        {"slow reader (1 MiB form, answer read at about 1.6 MB/s)",
         name + "&big=" + std::string(1 << 20, 'y'), false, true},
    };
    for (const std::string& form : options.forms) {
        cases.push_back({"form " + printable(form, 40), form});
    }
    cases.push_back({"after the others", name + "&k=v"});
    return cases;
}

// Joined across records, so an address split between two of them is still found.
std::string all_text(const exchange_result& result) {
    std::string text;
    for (const answer_record& record : result.records) {
        text += record.data;
    }
    return text;
}

// Faults in the header text: the first piece of the first text record that holds
// bytes.
void header_faults(const exchange_result& result, std::vector<std::string>& faults) {
    auto first_text = std::find_if(result.records.begin(), result.records.end(),
                                   [](const answer_record& r) { return r.code == record_text; });
    if (first_text == result.records.end()) {
        return;
    }
    if (std::any_of(result.records.begin(), first_text,
                    [](const answer_record& r) { return r.code == record_binary; })) {
        faults.push_back(
            "header text in the wrong record: a binary record comes before it and lands in the "
            "header block");
    }
    if (first_text->length == 0) {
        auto next = std::find_if(first_text + 1, result.records.end(), [](const answer_record& r) {
            return r.code == record_text && r.length > 0;
        });
        if (next != result.records.end()) {
            faults.push_back(
                "header text in the wrong record: the first text record is empty, so the next "
                "one becomes the header text");
            first_text = next;
        } else {
            return;
        }
    }
    if (first_text->length > header_piece) {
        faults.push_back("header text in the wrong record: the first text record has " +
                         std::to_string(first_text->length) +
                         " bytes; only its first 512 are header text, the rest becomes body");
    }
    std::string_view header = std::string_view(first_text->data).substr(0, header_piece);
    if (header.find('\0') != std::string_view::npos) {
        faults.push_back("NUL in the header text: the gateway cuts it there");
        header = header.substr(0, header.find('\0'));
    }
    if (header.size() < 2 || header.substr(header.size() - 2) != "\r\n") {
        faults.push_back(
            "header text not ended by CR LF: the gateway adds only one, so no "
            "empty line ends the header block and the body is lost");
    }
    std::string_view rest = header;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            faults.push_back(
                "header text in the wrong record: it holds an empty line, and what follows is "
                "body inside the header text");
            break;
        }
        auto field = extension_host::parse_field_line(line);
        if (!field) {
            faults.push_back("a line of the header text is not a header field, and is dropped: \"" +
                             printable(line) + "\"");
            continue;
        }
        if (extension_host::is_host_owned_field(field->name)) {
            continue;  // dropped by the host, harmless
        }
        std::string name = field->name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "status") {
            auto status = extension_host::parse_status_field(field->value);
            if (!status) {
                faults.push_back("Status line not \"NNN reason\", dropped: \"" +
                                 printable(field->value) + "\"");
            } else if (status->code < 200 || status->code > 599) {
                faults.push_back("Status " + std::to_string(status->code) +
                                 " outside 200-599: the client gets a 500");
            }
        }
    }
}

}  // namespace

// Faults come in a fixed order: how the exchange ended, then the header text, then later text
// records. An answer that ended badly is still examined for the records it did deliver.
std::vector<std::string> framing_faults(const exchange_result& result, long timeout_seconds) {
    std::vector<std::string> faults;
    switch (result.end) {
        case exchange_end::end_record:
            break;
        case exchange_end::unknown_code:
            faults.push_back("unknown record code " + std::to_string(*result.unknown) +
                             ": the gateway ends the answer there");
            break;
        case exchange_end::short_record:
            faults.push_back("short record: the connection ended inside a record");
            break;
        case exchange_end::closed:
            faults.push_back("no END: the connection closed without the end record");
            break;
        case exchange_end::timed_out:
            faults.push_back(std::string("not answering within the deadline of ") +
                             std::to_string(timeout_seconds) + " s" +
                             (result.pending ? "" : " (no pending count)"));
            break;
        case exchange_end::no_pending:
            faults.push_back("no pending count: closed before sending it");
            break;
        case exchange_end::connect_failed:
            faults.push_back("no connection");
            break;
        case exchange_end::send_failed:
            faults.push_back("did not take the request");
            break;
        case exchange_end::busy_close:
            break;
        case exchange_end::failed:
        case exchange_end::too_many:
            faults.push_back(describe(result.end));
            break;
    }
    header_faults(result, faults);
    // Index 1 is the second record, reported as number 2; the header text has its own NUL check in
    // header_faults. One report is enough, so the loop stops at the first hit.
    for (std::size_t i = 1; i < result.records.size(); ++i) {
        const answer_record& record = result.records[i];
        if (record.code == record_text && record.data.find('\0') != std::string::npos) {
            faults.push_back("NUL in text record " + std::to_string(i + 1) +
                             ": the gateway cuts the text there; send such bytes as binary");
            break;
        }
    }
    return faults;
}

// Counts the body as the gateway would: the first text record that holds bytes adds only what
// exceeds 512 of them, and the other records add their full length.
std::string describe_answer(const exchange_result& result) {
    std::string out;
    if (result.pending) {
        out += "pending " + std::to_string(*result.pending);
    } else {
        out += "no pending count";
    }
    if (result.end == exchange_end::busy_close) {
        return out + "; the connection left";
    }
    std::size_t texts = 0;
    std::size_t binaries = 0;
    std::uint64_t body = 0;
    bool header_seen = false;
    std::string header;
    for (const answer_record& record : result.records) {
        if (record.code == record_text && !header_seen && record.length > 0) {
            header_seen = true;
            header = record.data.substr(0, header_piece);
            body += record.length > header_piece ? record.length - header_piece : 0;
        } else {
            body += record.length;
        }
        (record.code == record_text ? texts : binaries) += 1;
    }
    if (header_seen) {
        out += ", header text \"" + printable(header) + "\"";
    } else if (result.pending && result.end != exchange_end::timed_out) {
        out += ", no header text";
    }
    out += ", body " + std::to_string(body) + " bytes (" + std::to_string(texts) + " text, " +
           std::to_string(binaries) + " binary records), " + describe(result.end);
    return out;
}

std::vector<case_report> check_backend(const sockaddr_in& backend, const check_options& options) {
    std::vector<case_report> reports;
    bool shows_address = false;
    bool silent = false;
    for (const check_case& c : cases_for(options)) {
        case_report report;
        report.name = c.name;
        report.request = printable(c.query, 60) + " from " + real_address;
        auto payload = build_payload(c.query, real_address);
        if (silent || !payload) {
            report.run = false;
            report.answered = silent ? "not run: the backend did not answer an earlier case"
                                     : "not run: the gateway does not forward this form";
            reports.push_back(std::move(report));
            continue;
        }
        exchange_options how;
        how.operation_seconds = options.timeout_seconds + 1;
        how.deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
        how.leave_after_pending = c.leave_after_pending;
        if (c.slow_reader) {
            how.piece = 16 * 1024;
            how.pause = 10ms;
            // The reading itself takes time the backend is not to blame for.
            *how.deadline += 2s;
        }
        exchange_result result = run_exchange(backend, request_bytes(*payload), how);
        report.answered = describe_answer(result);
        report.faults = framing_faults(result, options.timeout_seconds);
        silent =
            result.end == exchange_end::timed_out || result.end == exchange_end::connect_failed;
        const std::string text = all_text(result);
        if (c.name == "plain form") {
            shows_address = text.find(real_address) != std::string::npos;
        }
        if (c.name == "forged CGIIP field" && shows_address &&
            text.find(real_address) == std::string::npos &&
            text.find(forged_address) != std::string::npos) {
            report.faults.push_back(std::string("took the forged CGIIP field for the client "
                                                "address: shows ") +
                                    forged_address + " and not " + real_address +
                                    "; parse the payload from its end");
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

std::vector<fault_summary> distinct_faults(const std::vector<case_report>& reports) {
    std::vector<fault_summary> summaries;
    for (const case_report& report : reports) {
        for (const std::string& fault : report.faults) {
            auto found = std::find_if(summaries.begin(), summaries.end(),
                                      [&](const fault_summary& s) { return s.fault == fault; });
            if (found == summaries.end()) {
                summaries.push_back({fault, {}});
                found = summaries.end() - 1;
            }
            found->cases.push_back(report.name);
        }
    }
    return summaries;
}

}  // namespace vexu::backend
