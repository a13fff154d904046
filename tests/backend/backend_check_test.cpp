// vexu-backend-check: clean for both echo backends, and every fault of a faulty
// backend named.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/backend_check.h"
#include "backend/scripted_backend.h"
#include "backend/wire.h"
#include "support/httpd_process.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using vexu::backend::script;
using vexu::backend::scripted_backend;

// Runs the check in two ways: as a program, judged by its exit status and printed text, and in
// process through check_backend, judged by one report per case. The other end is an echo process
// or a scripted_backend, whose scripts mostly start from Accepting() and go wrong in one chosen
// place. A script may also be picked by connection index, so several expectations depend on the
// order in which the check runs its cases and on there being 11 built-in ones.
const std::string kHeader = "Content-Type: text/plain\r\n";

// The opening of a normal exchange: a pending count of 0, then the request is read. Whatever a
// caller chains on is the answer itself. It returns by value, so each caller extends a script of
// its own.
script Accepting() {
    return script().pending(0).read_request();
}

TEST(BackendCheck, BothEchoBackendsAreClean) {
    for (const auto& command : {host_test::echo_command(), host_test::echo_py_command()}) {
        SCOPED_TRACE(command.back());
        host_test::echo_backend echo(command);
        // An ASSERT leaves the whole test, so a first backend without a port also keeps the second
        // command from being tried.
        ASSERT_NE(echo.port(), 0);
        auto run = host_test::run_program(
            {VEXU_BACKEND_CHECK_PATH, "127.0.0.1:" + std::to_string(echo.port())});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // The 11 counts the built-in cases. Adding or removing one changes this text, the totals
        // in the tests below and possibly the indices 7 and 10 used there.
        EXPECT_NE(run.out.find("11 cases, 0 with faults, 0 distinct faults, 0 not run"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("FAULT"), std::string::npos) << run.out;
    }
}

// Each row gets a fresh backend and an in-process check, so the reports can be inspected one by
// one instead of searching printed output.
TEST(BackendCheck, NamesEveryFaultOfAFaultyBackend) {
    // A backend that plays one script on every connection -> the fault each case names.
    struct Case {
        const char* why;
        script answer;
        // Matched as a substring, so a row may give just the telling part of a longer message.
        const char* fault;
    } const cases[] = {
        {"unknown code", Accepting().text(kHeader).send_i32(9).send_i32(0),
         "unknown record code 9"},
        {"record cut short", Accepting().text(kHeader).send_i32(10).send_i32(100).send("short"),
         "short record"},
        {"length cut short", Accepting().text(kHeader).send_i32(11).send("\x05"s), "short record"},
        {"no end record", Accepting().text(kHeader).text("body"), "no END"},
        {"header and body in one record", Accepting().text(kHeader + "<p>hi</p>").end(),
         "header text is not a header field, and is dropped: \"<p>hi</p>\""},
        {"blank line in the header record", Accepting().text(kHeader + "\r\n<p>hi</p>").end(),
         "header text in the wrong record: it holds an empty line"},
        {"header over 512 bytes",
         Accepting().text(kHeader + "X-Pad: " + std::string(600, 'p') + "\r\n").end(),
         "only its first 512 are header text"},
        {"binary first", Accepting().binary("raw").text(kHeader).end(),
         "a binary record comes before it"},
        {"empty first text", Accepting().text("").text(kHeader).text("body").end(),
         "the first text record is empty"},
        {"header without its CR LF", Accepting().text("Content-Type: text/plain").text("b").end(),
         "header text not ended by CR LF"},
        {"NUL in body text", Accepting().text(kHeader).text("a\0b"s).end(), "NUL in text record 2"},
        {"invalid Status", Accepting().text("Status: fine\r\n").end(),
         "Status line not \"NNN reason\""},
        {"Status out of range", Accepting().text("Status: 700 Far\r\n").end(),
         "Status 700 outside 200-599"},
        {"closes at once", script().close(), "no pending count"},
        {"never answers", script().hold(), "not answering within the deadline of 1 s"},
        {"drips past the deadline",
         Accepting().text(kHeader).drip(
             vexu::backend::text_record("slow") + vexu::backend::end_record(), 400ms),
         "not answering within the deadline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        scripted_backend backend(c.answer);
        vexu::backend::check_options options;
        // One second keeps the silent rows short and appears in the text expected for "never
        // answers". The dripping row pauses for 400 ms, less than this, so it is caught only if
        // the deadline covers the answer as a whole and does not restart with each arrival.
        options.timeout_seconds = 1;
        const auto reports = vexu::backend::check_backend(backend.endpoint(), options);
        // Counts reports, not faults: a report that names the expected fault twice still adds one.
        // With 11 reports that ran, 10 must name it.
        std::size_t naming = 0;
        std::string all;
        for (const auto& report : reports) {
            const bool named =
                std::any_of(report.faults.begin(), report.faults.end(),
                            [&](const std::string& f) { return f.find(c.fault) != f.npos; });
            naming += named ? 1 : 0;
            // Gathers every fault with its case name, shown only when an expectation fails, so
            // that a reworded message can be read from the test output.
            for (const auto& f : report.faults) {
                all += report.name + ": " + f + "\n";
            }
        }
        // The last report tells whether the check went through all its cases or gave up early, and
        // the two outcomes need different counts.
        if (!reports.back().run) {
            // Silent within the deadline: named once, and the rest not run.
            EXPECT_EQ(naming, 1u) << all;
            // A single connection shows that the later cases were skipped without trying the
            // backend again, so a silent backend costs one deadline and not one per case.
            EXPECT_EQ(backend.connection_count(), 1u);
            EXPECT_TRUE(std::none_of(reports.begin() + 1, reports.end(), [](const auto& r) {
                return r.run || !r.faults.empty();
            })) << all;
        } else {
            // The case that leaves after the pending count sees no answer to judge.
            EXPECT_GE(naming, reports.size() - 1) << all;
        }
    }
}

TEST(BackendCheck, AFaultIsReportedOnceWithItsCasesAndTheAuthorsFormsAreSent) {
    // Faulty only for the author's own form, which comes after the built-in cases.
    scripted_backend backend([](std::size_t i) {
        // The index counts connections from 0, so this is the eleventh. The output expected below
        // blames it on own=1, which means ten connections come before the first form given on the
        // command line.
        return i == 10 ? Accepting().text(kHeader).text("no end")
                       : Accepting().text(kHeader).text("ok").end();
    });
    const std::string address = "127.0.0.1:" + std::to_string(backend.port());
    auto run = host_test::run_program({VEXU_BACKEND_CHECK_PATH, address, "--form",
                                       "name=check&own=1", "--form", "name=check&own=2"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("form name=check&own=1: faults 1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("form name=check&own=2: ok\n"), std::string::npos) << run.out;
    // 13 is the 11 built-in cases plus the two forms.
    EXPECT_NE(run.out.find("FAULT 1: no END: the connection closed without the end record\n"
                           "  in 1 case(s): form name=check&own=1\n"
                           "13 cases, 1 with faults, 1 distinct faults, 0 not run\n"),
              std::string::npos)
        << run.out;

    // The naive backend that never sends the end record: one fault, every case.
    scripted_backend naive(Accepting().text(kHeader).text("body"));
    run = host_test::run_program(
        {VEXU_BACKEND_CHECK_PATH, "127.0.0.1:" + std::to_string(naive.port()), "--json"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("\"faults\":[{\"fault\":\"no END: the connection closed without the "
                           "end record\",\"cases\":[\"plain form\",\"empty form\","),
              std::string::npos)
        << run.out;
    // 10 of 11 have the fault, because the case that leaves after the pending count never sees the
    // missing end. The closing braces and newline also pin the counts as the last member.
    EXPECT_NE(run.out.find("\"counts\":{\"cases\":11,\"with_faults\":10,\"distinct_faults\":1,"
                           "\"not_run\":0}}\n"),
              std::string::npos)
        << run.out;
    // One object a JSON reader takes.
    auto parsed = host_test::run_program(
        {VEXU_PYTHON, "-c",
         "import json, sys; r = json.loads(sys.argv[1]); print(r['ok'], len(r['cases']))",
         run.out});
    // With -c, the first extra argument is sys.argv[1]. json.loads refuses text after the object,
    // which would leave this output empty.
    EXPECT_EQ(parsed.out, "False 11\n") << parsed.err;
}

TEST(BackendCheck, ABackendFooledByAForgedAddressIsNamed) {
    // Answers as a parser that reads the payload from the front would: the plain
    // form shows the real address, the forged one shows the forged address.
    auto showing = [](const std::string& address) {
        return Accepting().text(kHeader).text("client " + address).end();
    };
    // The lambda holds showing by reference, so showing has to be declared before the backend that
    // calls it.
    scripted_backend backend(
        [&](std::size_t i) { return i == 7 ? showing("198.51.100.99") : showing("192.0.2.77"); });
    const auto reports = vexu::backend::check_backend(backend.endpoint(), {});
    ASSERT_EQ(reports.size(), 11u);
    // Checked before the faults, so a reordered case list fails here by name.
    ASSERT_EQ(reports[7].name, "forged CGIIP field");
    ASSERT_EQ(reports[7].faults.size(), 1u);
    EXPECT_NE(reports[7].faults[0].find("took the forged CGIIP field for the client address"),
              std::string::npos);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].faults.size(), i == 7 ? 1u : 0u) << reports[i].name;
    }
}

TEST(BackendCheck, ExitsNonZeroForAFaultAndForBadArguments) {
    scripted_backend backend(Accepting().text(kHeader).text("body"));
    auto faulty = host_test::run_program(
        {VEXU_BACKEND_CHECK_PATH, "127.0.0.1:" + std::to_string(backend.port()), "--timeout", "2"});
    EXPECT_EQ(faulty.status, 1) << faulty.out;
    EXPECT_NE(faulty.out.find("FAULT 1: no END"), std::string::npos) << faulty.out;
    // In turn: no address, a host name, port 0, an unknown option, a form without a name field,
    // and a form with a field lacking "=".
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"localhost:80"},
                                                 {"127.0.0.1:0"},
                                                 {"127.0.0.1:1", "--x"},
                                                 {"127.0.0.1:1", "--form", "k=v"},
                                                 {"127.0.0.1:1", "--form", "name=a&b"}}) {
        std::vector<std::string> argv = {VEXU_BACKEND_CHECK_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // Status 2 keeps a refused command line apart from 1, which means faults were found.
        EXPECT_EQ(host_test::run_program(argv).status, 2) << (args.empty() ? "" : args[0]);
    }
}

}  // namespace
