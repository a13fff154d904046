/*
 * Feeds argument lists to parse_command_line and inspects the variant that comes back:
 * host_options when the host is to run, print_and_exit when it should only print a text and leave
 * with a status. The parse helper puts the program name in front, so each test lists only what a
 * user would type after it. Most tests take the expected alternative straight out with std::get,
 * which throws and so fails the test if the parser chose the other one. The tests cover defaults,
 * both ways of giving a value, flags, options that may repeat, and the form of an error message.
 */
#include "host/process/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexu::host {
namespace {

// Takes the list by value because it inserts the program name as argv[0]. The pointers are to
// string literals, so they stay valid after the vector is gone on return.
command_line parse(std::vector<const char*> args) {
    args.insert(args.begin(), "vexu-httpd");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(ParseCommandLine, Defaults) {
    auto options = std::get<host_options>(parse({}));
    // An ASSERT, as the next lines index the vector; with an empty one they would read out of
    // bounds.
    ASSERT_EQ(options.listen.size(), 1u);
    EXPECT_EQ(options.listen[0].host, "127.0.0.1");
    EXPECT_EQ(options.listen[0].port, 8080);
    EXPECT_TRUE(options.listing_from.empty());
    EXPECT_FALSE(options.check_config);
    EXPECT_EQ(options.mount, "/vexu.dll");
    // Only a lower bound is checked, so a default above 64 threads passes too.
    EXPECT_GE(options.threads, 64u);
    EXPECT_EQ(options.max_body, 4u * 1024 * 1024);
    EXPECT_EQ(options.access_log, "-");
    EXPECT_EQ(options.error_log, "-");
    EXPECT_FALSE(options.status_listen);
    EXPECT_TRUE(options.module_path.empty());
    EXPECT_TRUE(options.docroot.empty());
    EXPECT_EQ(options.max_buffered, 256u * 1024 * 1024);
    EXPECT_EQ(options.body_min_rate, 500u);
    EXPECT_EQ(options.send_min_rate, 500u);
}

TEST(ParseCommandLine, TakesValuesAfterABlankOrAnEqualsSign) {
    // The two spellings are mixed in one command line, so a value taken from the wrong argument
    // would shift the options after it and show up below.
    auto options = std::get<host_options>(parse({"--listen",
                                                 "[::1]:0",
                                                 "--module=/m.so",
                                                 "--mount",
                                                 "/gw/",
                                                 "--drive-c",
                                                 "/d",
                                                 "--docroot=/www",
                                                 "--threads",
                                                 "3",
                                                 "--queue=0",
                                                 "--max-body",
                                                 "10",
                                                 "--access-log",
                                                 "off",
                                                 "--error-log=/e.log",
                                                 "--access-log-format",
                                                 "json",
                                                 "--error-log-format=json",
                                                 "--status-listen",
                                                 "[::1]:9100",
                                                 "--header-timeout",
                                                 "1",
                                                 "--body-timeout=2",
                                                 "--idle-timeout",
                                                 "3",
                                                 "--grace",
                                                 "0",
                                                 "--max-buffered=67108864",
                                                 "--body-min-rate",
                                                 "0",
                                                 "--send-min-rate=100"}));
    ASSERT_EQ(options.listen.size(), 1u);
    // The brackets only separate the IPv6 address from the port; the stored host is without them.
    EXPECT_EQ(options.listen[0].host, "::1");
    EXPECT_EQ(options.listen[0].port, 0);
    EXPECT_EQ(options.module_path, "/m.so");
    // Given as "/gw/": the slash at the end is dropped.
    EXPECT_EQ(options.mount, "/gw");
    EXPECT_EQ(options.drive_c, "/d");
    EXPECT_EQ(options.docroot, "/www");
    EXPECT_EQ(options.threads, 3u);
    // Zero is a legal queue length, while --threads 0 is a usage error.
    EXPECT_EQ(options.queue, 0u);
    EXPECT_EQ(options.max_body, 10u);
    EXPECT_EQ(options.access_log, "off");
    EXPECT_EQ(options.error_log, "/e.log");
    EXPECT_EQ(options.access_log_format, log_format::json);
    EXPECT_EQ(options.error_log_format, log_format::json);
    ASSERT_TRUE(options.status_listen);
    EXPECT_EQ(options.status_listen->host, "::1");
    EXPECT_EQ(options.status_listen->port, 9100);
    EXPECT_EQ(options.header_timeout.count(), 1);
    EXPECT_EQ(options.body_timeout.count(), 2);
    EXPECT_EQ(options.idle_timeout.count(), 3);
    // A grace of zero is accepted, unlike a --header-timeout of zero, which is refused.
    EXPECT_EQ(options.grace.count(), 0);
    EXPECT_EQ(options.max_buffered, 64u * 1024 * 1024);
    EXPECT_EQ(options.body_min_rate, 0u);
    EXPECT_EQ(options.send_min_rate, 100u);
}

TEST(ParseCommandLine, ServiceOptions) {
    auto options = std::get<host_options>(
        parse({"--trusted-proxy", "127.0.0.1", "--reuse-port", "--trusted-proxy=fd00::/8",
               "--pid-file", "/run/v.pid", "--threads", "2"}));
    ASSERT_EQ(options.trusted_proxies.size(), 2u);
    // A bare IPv4 address becomes a range of that one address, so its prefix is the full 32 bits.
    EXPECT_EQ(options.trusted_proxies[0].prefix, 32u);
    EXPECT_EQ(options.trusted_proxies[1].network.to_string(), "fd00::");
    EXPECT_EQ(options.trusted_proxies[1].prefix, 8u);
    EXPECT_TRUE(options.reuse_port);  // a flag: the next argument is an option again
    EXPECT_EQ(options.pid_file, "/run/v.pid");
    EXPECT_EQ(options.threads, 2u);
    // The flag is off by default, which shows that the argument above turned it on.
    EXPECT_FALSE(std::get<host_options>(parse({})).reuse_port);
}

TEST(ParseCommandLine, HelpAndVersionPrintAndExitZero) {
    auto help = std::get<print_and_exit>(parse({"--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.text.find("--drive-c"), std::string::npos);
    // A valid option in front does not keep --version from being answered.
    auto version = std::get<print_and_exit>(parse({"--threads", "2", "--version"}));
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 can match only at the start, so this is a "starts with" test; the text
    // may go on after the first line.
    EXPECT_EQ(version.text.rfind("vexu-httpd 1.1\n", 0), 0u) << version.text;
    EXPECT_EQ(std::get<print_and_exit>(parse({"-V"})).text, version.text);
    EXPECT_EQ(std::get<print_and_exit>(parse({"-h"})).text, help.text);
}

// -t and -T stand for --check-config and --show-config; no other letter is known.
TEST(ParseCommandLine, ShortFormsOfTheCheck) {
    EXPECT_TRUE(std::get<host_options>(parse({"-t"})).check_config);
    // The short form works next to an option that takes a value.
    EXPECT_TRUE(std::get<host_options>(parse({"-T", "--drive-c", "d"})).show_config);
    auto unknown = std::get<print_and_exit>(parse({"-x"}));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.text.find("unexpected argument '-x'"), std::string::npos);
}

TEST(ParseCommandLine, RepeatedListenAndListingFromAddUp) {
    auto options = std::get<host_options>(
        parse({"--listen", "127.0.0.1:0", "--check-config", "--listen=localhost:9",
               "--listing-from", "10.0.0.0/8", "--listing-from=::1"}));
    // Two --listen options, one in each spelling, give exactly two addresses in the order typed;
    // the default address is not among them.
    ASSERT_EQ(options.listen.size(), 2u);
    EXPECT_EQ(options.listen[1].host, "localhost");
    EXPECT_EQ(options.listen[1].port, 9);
    EXPECT_EQ(options.listing_from.size(), 2u);
    EXPECT_TRUE(options.check_config);
}

TEST(ParseCommandLine, UsageErrorsAreOneLineExitOneAndNameTheOption) {
    // Each row holds one mistake, and its first element must be the argument at fault, since the
    // loop looks for it in the message. The flags --check-config and --reuse-port refuse any
    // "=value", and a number must be whole: "12x" is not read as 12.
    const std::vector<std::vector<const char*>> bad = {
        {"--nope", "1"},
        {"--threads"},
        {"--threads", "0"},
        {"--threads", "12x"},
        {"--max-body", "-1"},
        {"--max-body", "4294967295"},
        {"--listen", "nowhere"},
        {"--status-listen", "9100"},
        {"--listing-from", "10.0.0.0/40"},
        {"--check-config=yes"},
        {"--mount", "vexu.dll"},
        {"--mount", "/a?b"},
        {"--header-timeout", "0"},
        {"--max-buffered", "1000"},
        {"--send-min-rate", "fast"},
        {"--trusted-proxy", "10.0.0.0/33"},
        {"--trusted-proxy", "proxy.example"},
        {"--reuse-port=yes"},
        {"--access-log-format", "text"},  // the access log's text format is "combined"
        {"--error-log-format", "combined"},
        {"stray"},
    };
    for (const auto& args : bad) {
        auto result = parse(args);
        // Checked before std::get, which would throw on host_options; the failure then names the
        // row that was wrongly accepted.
        ASSERT_TRUE(std::holds_alternative<print_and_exit>(result)) << args[0];
        const auto& print = std::get<print_and_exit>(result);
        EXPECT_EQ(print.status, 1) << args[0];
        // The argument must appear as typed: for "--reuse-port=yes" the message has to contain the
        // "=yes" as well.
        EXPECT_NE(print.text.find(args[0]), std::string::npos) << print.text;
        EXPECT_EQ(print.text.rfind("vexu-httpd: ", 0), 0u) << print.text;
        // The first newline must be the last character, so the message is exactly one line. For an
        // empty text both sides would be npos and agree, but the two checks above already fail on
        // that.
        EXPECT_EQ(print.text.find('\n'), print.text.size() - 1) << print.text;
    }
}

}  // namespace
}  // namespace vexu::host
