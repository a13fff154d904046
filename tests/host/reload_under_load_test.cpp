// Reloads and log rotations while keep-alive clients keep the host busy: no
// request may fail, the edited configuration shows after the first reload, and
// every access-log line is in exactly one of the rotated files.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/httpd_process.h"

namespace host_test {
namespace {

// Client threads keep one connection each busy while the main thread, once a second, either sends
// SIGHUP or renames the access log and sends SIGUSR1. Each thread writes only its own
// client_counts, so the tallies need no lock; the main thread sums them after the joins. The ids
// of the answered requests are then compared with the request lines in the log files. That
// comparison relies on the order at the end: clients finish, the host stops, and only then are the
// files read.
constexpr int clients = 64;
constexpr int rounds = 20;  // a SIGHUP and a SIGUSR1 in turn, one a second
constexpr auto round_time = std::chrono::seconds(1);

struct client_counts {
    long answered = 0;
    long failed = 0;             // not 200, or no answer
    long connection_errors = 0;  // the connection could not be made or was lost
    long stale_listings = 0;     // sent after the first reload, without the edit
    long fresh_listings = 0;
    std::vector<std::string> ids;  // of the answered requests
};

TEST(ReloadUnderLoad, SighupAndSigusr1LoseNothing) {
    echo_backend backend;
    ASSERT_TRUE(backend.started());
    temp_dir drive;
    const std::string server_line = "server=127.0.0.1, " + std::to_string(backend.port()) + "\n";
    drive.write("vexu.ini", "[demo]\n" + server_line);
    host_process host({"--module", real_module_path(), "--drive-c", drive.path(), "--access-log",
                       drive.file("access.log")});
    // Start-up has to be over before vexu.ini is overwritten below; otherwise the first copy might
    // already list [edited] and the stale count would prove nothing.
    ASSERT_TRUE(host.started()) << host.error_output();
    // Read only by the module's next load.
    drive.write("vexu.ini", "[demo]\n" + server_line + "[edited]\n" + server_line);

    std::atomic<bool> done{false};
    std::atomic<bool> reloaded{false};
    // Sized once and not resized afterwards, because each thread keeps a reference to its element.
    std::vector<client_counts> counts(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // c is captured by value since the loop goes on changing it; the rest is captured by
        // reference and outlives the joins.
        threads.emplace_back([&, c] {
            auto& mine = counts[c];
            static const char* const queries[] = {"?name=demo&k=v", "?ListServer", "?Copyright"};
            connection conn(host.port());
            if (!conn.connected()) {
                ++mine.connection_errors;
                return;
            }
            for (long n = 0; !done; ++n) {
                // Appended piece by piece: GCC 12 sees an overlapping copy in
                // "c" + std::string&& that is not there (-Wrestrict).
                std::string id = "c";
                id += std::to_string(c);
                id += '-';
                id += std::to_string(n);
                const char* query = queries[n % 3];
                // Sampled before the send. A request sent earlier may rightly be answered by the
                // old copy, so reading the flag after the reply could count a correct listing as
                // stale.
                bool after_reload = reloaded;
                if (!conn.send(request_text("GET", "/vexu.dll/" + id + query))) {
                    ++mine.connection_errors;
                    return;
                }
                auto answer = conn.read_reply();
                if (!answer) {
                    ++mine.connection_errors;
                    return;
                }
                ++mine.answered;
                mine.ids.push_back(id);
                // An answer that gives up keep-alive counts as failed even with status 200, as the
                // loop needs the same connection for its next request. A missing answer was
                // already counted as a connection error.
                if (answer->status != 200 || !answer->keep_alive) {
                    ++mine.failed;
                }
                // Index 1 of queries is ?ListServer, so n = 1, 4, 7 and so on are the requests
                // whose body shows the configuration.
                if (n % 3 == 1 && after_reload) {
                    ++(answer->body.find("[edited]") != std::string::npos ? mine.fresh_listings
                                                                          : mine.stale_listings);
                }
            }
        });
    }

    int rotations = 0;
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(round_time);
        // Even rounds reload and odd rounds rotate: 20 rounds give 10 of each, leaving
        // access.log.1 to access.log.10 beside the live access.log.
        if (round % 2 == 0) {
            host.signal(SIGHUP);
            // Only the first reload is waited for, since it is the one that brings in the edit;
            // the later ones load the same configuration again.
            if (round == 0) {
                EXPECT_TRUE(host.wait_for_error_line("reloaded module"));
                reloaded = true;
            }
        } else {
            // The rename comes before the signal: until it reopens, the host goes on writing to
            // the renamed file through its open descriptor. The other way round it would reopen
            // the old file and then have it moved away.
            std::filesystem::rename(drive.file("access.log"),
                                    drive.file("access.log." + std::to_string(++rotations)));
            host.signal(SIGUSR1);
        }
    }
    done = true;
    // Clients are joined before the host is stopped, so that the shutdown cannot cut a request
    // short and count as a connection error.
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(host.stop());

    client_counts total;
    std::map<std::string, int> expected;
    for (const auto& mine : counts) {
        total.answered += mine.answered;
        total.failed += mine.failed;
        total.connection_errors += mine.connection_errors;
        total.stale_listings += mine.stale_listings;
        total.fresh_listings += mine.fresh_listings;
        for (const auto& id : mine.ids) {
            // The map serves as a set here. Ids are unique because they join the client number and
            // its request counter, as in c3-17.
            expected[id] = 0;
        }
    }
    std::printf(
        "%ld requests answered by %d keep-alive clients in %d s, %d reloads, %d rotations\n",
        total.answered, clients, rounds, rounds / 2, rotations);
    EXPECT_EQ(total.failed, 0);
    EXPECT_EQ(total.connection_errors, 0);
    EXPECT_EQ(total.stale_listings, 0);
    EXPECT_GT(total.fresh_listings, 0);
    // At least 1281 answers, a little over one per client per round, so that the run cannot pass
    // with idle clients.
    EXPECT_GT(total.answered, clients * rounds);

    // Each answered request has one line, in exactly one of the files.
    std::map<std::string, int> logged;
    long lines = 0;
    // Captures c3-17 from "GET /vexu.dll/c3-17?ListServer; the closing question mark keeps a
    // shorter id from matching the start of a longer one.
    const std::regex request_id(R"("GET /vexu\.dll/(c\d+-\d+)\?)");
    for (int i = 0; i <= rotations; ++i) {
        std::string name = i == 0 ? "access.log" : "access.log." + std::to_string(i);
        std::string text = drive.read(name);
        EXPECT_FALSE(text.empty()) << name;
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            std::smatch match;
            std::string line = text.substr(at, end - at);
            if (std::regex_search(line, match, request_id)) {
                ++logged[match[1]];
            }
            ++lines;
            // A last line without a newline ends the loop here; substr above has already clamped
            // its length to the end of the text.
            at = end == std::string::npos ? text.size() : end + 1;
        }
    }
    EXPECT_EQ(lines, total.answered);
    for (const auto& [id, _] : expected) {
        // Looking up an id that was never logged inserts it with 0 and fails here. The size check
        // after the loop then catches ids that were logged but never answered.
        EXPECT_EQ(logged[id], 1) << id;
    }
    EXPECT_EQ(logged.size(), expected.size());

    auto errors = host.error_output();
    std::size_t reloads = 0;
    for (auto at = errors.find("reloaded module"); at != std::string::npos;
         at = errors.find("reloaded module", at + 1)) {
        ++reloads;
    }
    EXPECT_EQ(reloads, static_cast<std::size_t>(rounds / 2)) << errors;
}

}  // namespace
}  // namespace host_test
