// Counting requests and backend exchanges, and the texts made from the counts.
#include "extension_host/metrics_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extension_host/metrics_text.h"
#include "extension_host/request_outcome.h"
#include "metrics_sample.h"

namespace vexu::extension_host {
namespace {

using std::chrono::microseconds;

TEST(Metrics, RequestsAndExchangesAreCountedByOutcome) {
    auto metrics = std::make_unique<metrics_block>();
    // Method, status, duration, log parameter, host cause.
    const request_outcome outcomes[] = {
        {"GET", 200, microseconds(400),
         "server=demo backend=127.0.0.1:9000 outcome=relayed bytes=9 us=300", ""},
        {"POST", 200, microseconds(3000), "server=demo outcome=relayed us=2000", ""},
        {"GET", 503, microseconds(800), "server=demo outcome=busy pending=9 us=700", ""},
        {"GET", 502, microseconds(900), "server=demo outcome=failed cause=closed bytes=4 us=800",
         ""},
        {"GET", 502, microseconds(900), "server=demo outcome=failed cause=mystery us=800", ""},
        {"GET", 200, microseconds(500), "server=demo outcome=failed cause=bad-record us=450", ""},
        {"GET", 500, microseconds(900), "server=demo outcome=relayed us=600", "answer-too-large"},
        {"GET", 502, microseconds(5),
         "server=\"my \\\"odd\\\" server\" outcome=failed "
         "cause=connect-refused us=5",
         ""},
        {"BREW", 408, microseconds(10'000'000), "", "header-timeout"},
        {"GET", 404, microseconds(50), "", ""},
        {"GET", 200, microseconds(50), "not a report", ""},
    };
    // The report is parsed here and handed over beside the outcome, so record_request gets the
    // module's view and the host's view of one request together. Rows without a readable report,
    // such as the 404, still count as HTTP requests but add to no server.
    for (const auto& outcome : outcomes) {
        record_request(*metrics, outcome, read_report(outcome.log_parameter));
    }
    // The load is not part of the metrics block. The caller passes it in, and the two values
    // differ so that swapped gauges would show.
    host_load load;
    load.queue_depth = 3;
    load.workers_busy = 5;
    const std::string text = metrics_text(*metrics, load);
    // The seven demo rows split into 2 relayed, 1 busy and 4 failed. The row with outcome=relayed
    // and the host cause answer-too-large counts as a failure, so a host cause outweighs the
    // reported outcome. A cause without a series of its own, here mystery, goes to "other", and a
    // method like BREW does the same. Buckets are cumulative: nine of eleven requests took at most
    // 1000 us, the exceptions being 3000 us and 10 s.
    struct Expected {
        const char* series;
        // The exchange sum comes from the us= words, not from the request durations: 300 + 2000 +
        // 700 + 800 + 800 + 450 + 600 = 5650 us, written as 0.00565 seconds.
        double value;
    } const expected[] = {
        {"vexu_http_requests_total{code=\"200\",method=\"GET\"}", 3},
        {"vexu_http_requests_total{code=\"200\",method=\"POST\"}", 1},
        {"vexu_http_requests_total{code=\"502\",method=\"GET\"}", 3},
        {"vexu_http_requests_total{code=\"408\",method=\"other\"}", 1},
        {"vexu_http_request_duration_seconds_count", 11},
        {"vexu_http_request_duration_seconds_bucket{le=\"0.001\"}", 9},
        {"vexu_http_request_duration_seconds_bucket{le=\"30\"}", 11},
        {"vexu_queue_depth", 3},
        {"vexu_workers_busy", 5},
        {"vexu_backend_forwarded_total{server=\"demo\"}", 7},
        {"vexu_backend_relayed_total{server=\"demo\"}", 2},
        {"vexu_backend_busy_total{server=\"demo\"}", 1},
        {"vexu_backend_failures_total{server=\"demo\",cause=\"closed\"}", 1},
        {"vexu_backend_failures_total{server=\"demo\",cause=\"other\"}", 1},
        {"vexu_backend_failures_total{server=\"demo\",cause=\"bad-record\"}", 1},
        {"vexu_backend_failures_total{server=\"demo\",cause=\"answer-too-large\"}", 1},
        {"vexu_backend_failures_total{server=\"demo\",cause=\"timeout\"}", 0},
        {"vexu_backend_exchange_duration_seconds_count{server=\"demo\"}", 7},
        {"vexu_backend_exchange_duration_seconds_bucket{server=\"demo\",le=\"0.001\"}", 6},
        {"vexu_backend_exchange_duration_seconds_sum{server=\"demo\"}", 0.00565},
        {"vexu_backend_failures_total{server=\"my \\\"odd\\\" server\",cause=\"connect-refused\"}",
         1},
    };
    for (const auto& e : expected) {
        // The comparison allows a few units in the last place, which the sum in seconds needs
        // because it passes through decimal text.
        EXPECT_DOUBLE_EQ(sample(text, e.series), e.value) << e.series;
    }
    // A code and method pair that was not seen has no line, so sample gives -1. That differs from
    // the timeout cause above, which is printed with the value 0 for a known server.
    EXPECT_EQ(sample(text, "vexu_http_requests_total{code=\"404\",method=\"HEAD\"}"), -1);

    const std::string page = status_page(*metrics, {}, "vexu-httpd");
    // The same server name needs another escape on each page: a backslash before the quote in the
    // metrics text, &quot; in HTML. The next check makes sure that the raw quotes appear nowhere
    // else on the page.
    EXPECT_NE(page.find("<h2>my &quot;odd&quot; server</h2>"), std::string::npos);
    EXPECT_EQ(page.find("\"odd\""), std::string::npos);
    EXPECT_NE(page.find("<th>failed: closed</th><td>1</td>"), std::string::npos);
    // With {} in place of a load there is no queue depth to show, and the row is left out instead
    // of printed as 0.
    EXPECT_EQ(page.find("queue depth"), std::string::npos);
}

TEST(Metrics, ServersShareTheSlotsOfTheirNames) {
    auto metrics = std::make_unique<metrics_block>();
    // The name is longer than a slot can hold, so the slot stores the shortened form from
    // slot_name. A second lookup with the full name must shorten it the same way and land on the
    // same slot.
    const std::string long_name(200, 'n');
    backend_counters* first = metrics->backend(long_name);
    // Fatal on failure, because the next line reads through the pointer.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->name), std::string(slot_name(long_name).text()));
    EXPECT_EQ(metrics->backend(long_name), first);
    // Counting starts at 1 since the long name already holds one slot; after the loop every slot
    // is taken.
    for (std::size_t i = 1; i < backend_slot_count; ++i) {
        std::string name = "s";
        name += std::to_string(i);
        EXPECT_NE(metrics->backend(name), nullptr);
    }
    // A new name finds no slot in a full table: the caller gets nullptr and has to cope with it,
    // and the miss is counted once in backends_untracked.
    EXPECT_EQ(metrics->backend("one too many"), nullptr);
    EXPECT_EQ(metrics->backends_untracked.load(), 1u);
    EXPECT_EQ(metrics->backend("s7"), metrics->backend("s7"));
}

TEST(SlotName, WholeCharactersAndDistinctCuts) {
    // The longest name kept whole is one byte shorter than the room. One more byte, as in fits +
    // "n", forces the cut and the tag.
    const std::string fits(backend_name_room - 1, 'n');
    const std::string kept_room(backend_name_room - 10, 'a');  // before "~" and the hash
    // Column: name; the slot's name whole, or the part before "~" and the hash.
    struct name_case {
        std::string name;
        // When this is empty the case expects a tagged name, and before_tag is checked instead.
        std::string whole;
        std::string before_tag;
    };
    // The cut falls between characters. With kept_room.substr(1) one byte is left before the tag,
    // too little for the two bytes of \xc3\xa9, so the character goes as a whole; with substr(2)
    // it just fits. Bytes that are not valid UTF-8 become one "?" each, and such a name gets a tag
    // even when it is short, because different bad bytes would otherwise look alike. A null byte
    // ends the name without a tag.
    const name_case cases[] = {
        {"demo", "demo", ""},
        {fits, fits, ""},
        {std::string("de\0mo", 5), "de", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9", ""},
        {fits + "n", "", std::string(kept_room.size(), 'n')},
        {std::string(62, 'a') + "\xc3\xa9", "", kept_room},
        // No half character before the tag.
        {kept_room.substr(1) + "\xc3\xa9" + std::string(20, 'x'), "", kept_room.substr(1)},
        {kept_room.substr(2) + "\xc3\xa9" + std::string(20, 'x'), "",
         kept_room.substr(2) + "\xc3\xa9"},
        {"caf\xc3", "", "caf?"},           // a character cut short
        {"\xc0\xaf", "", "??"},            // an overlong form
        {"\xed\xa0\x80", "", "???"},       // a surrogate
        {"\xf4\x90\x80\x80", "", "????"},  // past U+10FFFF
    };
    // Collects the tagged names over all cases, so that two different inputs ending in one slot
    // name make the test fail.
    std::set<std::string> tagged;
    for (const auto& c : cases) {
        // Copied into a string because the slot_name it is read from is a temporary that ends with
        // this statement.
        const std::string text(slot_name(c.name).text());
        EXPECT_LT(text.size(), backend_name_room) << c.name;
        if (!c.whole.empty()) {
            EXPECT_EQ(text, c.whole);
            continue;
        }
        // The tag is "~" and eight hex digits, nine bytes in all. Fatal on failure, since the
        // checks below index the text at the place of the tag.
        ASSERT_EQ(text.size(), c.before_tag.size() + 9) << text;
        EXPECT_EQ(text.substr(0, c.before_tag.size()), c.before_tag);
        EXPECT_EQ(text[c.before_tag.size()], '~') << text;
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef", c.before_tag.size() + 1),
                  std::string::npos)
            << text;
        EXPECT_TRUE(tagged.insert(text).second) << "not apart: " << text;
    }
    // The same name always has the same slot name; alike ones do not.
    EXPECT_EQ(slot_name(fits + "xy").text(), slot_name(fits + "xy").text());
    // Both names have the same kept part and differ in a byte that the cut removes, so the hash
    // has to cover the full name and not just what is kept.
    EXPECT_NE(slot_name(fits + "xy").text(), slot_name(fits + "xz").text());
}

TEST(FailureWords, OneLineForEachFailureAndNoneOtherwise) {
    // Outcome -> the words of the line, "" for none.
    struct Case {
        request_outcome outcome;
        // The words follow a fixed prefix with the client and the request. The time is in whole
        // milliseconds, rounded down: us=2500 gives ms=2. It comes from the report where there is
        // one (us=7000 against a request of 900 us gives ms=7), and from the request's own
        // duration without a report (12000 us gives ms=12). A host cause replaces the outcome's
        // cause, and words such as busylog-lost follow at the end with their quotes.
        const char* words;
    } const cases[] = {
        {{"GET", 200, microseconds(900), "server=demo outcome=relayed us=800", ""}, ""},
        {{"GET", 404, microseconds(900), "", ""}, ""},
        {{"GET", 503, microseconds(900),
          "server=demo backend=127.0.0.1:9 outcome=busy pending=9 bytes=4 us=2500", ""},
         "status=503 server=demo backend=127.0.0.1:9 cause=busy pending=9 bytes=4 ms=2"},
        {{"GET", 502, microseconds(900),
          "server=\"a b\" backend=1.2.3.4:5 outcome=failed cause=closed bytes=12 us=7000 "
          "busylog-lost=\"No space\"",
          ""},
         "status=502 server=\"a b\" backend=1.2.3.4:5 cause=closed bytes=12 ms=7 "
         "busylog-lost=\"No space\""},
        {{"GET", 500, microseconds(900), "server=demo outcome=relayed bytes=70000000 us=7000",
          "answer-too-large"},
         "status=500 server=demo cause=answer-too-large bytes=70000000 ms=7"},
        {{"POST", 413, microseconds(12000), "", "body-too-large"},
         "status=413 cause=body-too-large ms=12"},
        // A report appended twice: the first word with each key holds.
        {{"GET", 502, microseconds(900),
          "server=one outcome=failed cause=closed us=3000 server=two outcome=relayed us=9000", ""},
         "status=502 server=one cause=closed ms=3"},
        // Reading stops at a word that is not key=value: nothing after it counts.
        {{"GET", 503, microseconds(900), "server=one outcome=busy junk pending=9 us=5000", ""},
         "status=503 server=one cause=busy ms=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        // The request line holds quotes and a line feed on purpose. They must come out as \" and
        // \x0a, or a client could break the quoting or start a log line of its own.
        const std::string line = failure_words(c.outcome, read_report(c.outcome.log_parameter),
                                               "10.0.0.7", "GET /x?\"q\"\n HTTP/1.1");
        // Successful requests and a plain 404 give an empty string, without even the client
        // prefix, so the caller can test for emptiness.
        if (*c.words == '\0') {
            EXPECT_EQ(line, "");
        } else {
            EXPECT_EQ(line,
                      std::string("client=10.0.0.7 request=\"GET /x?\\\"q\\\"\\x0a HTTP/1.1\" ") +
                          c.words);
        }
    }
}

}  // namespace
}  // namespace vexu::extension_host
