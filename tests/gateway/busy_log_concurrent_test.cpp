// Events that happen at the same moment, on threads and in processes, each get a
// number of their own, and the numbers follow each other in the file.
#include "gateway/busy_log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Busy.log in a directory of the test's own.
class BusyLogConcurrent : public ::testing::Test {
  protected:
    // The number at the start of every line, in file order.
    std::vector<long> NumbersInFile() const {
        std::vector<long> numbers;
        std::istringstream lines(m_directory.read("Busy.log"));
        std::string line;
        for (int i = 0; i < 100000 && std::getline(lines, line); ++i) {
            EXPECT_EQ(line.size(), 36u) << line;
            numbers.push_back(std::strtol(line.c_str(), nullptr, 10));
        }
        return numbers;
    }

    const host_test::temp_dir m_directory;
    const std::string m_strPath = m_directory.file("Busy.log");
};

std::vector<long> OneTo(long n) {
    std::vector<long> numbers(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        numbers[static_cast<std::size_t>(i)] = i + 1;
    }
    return numbers;
}

// Calls AppendBusyLogAt nPerThread times on each of nThreads threads, all let go at
// once; returns the numbers they were given.
std::vector<long> AppendFromThreads(const std::string& strPath, int nThreads, int nPerThread) {
    std::vector<std::vector<long>> given(static_cast<std::size_t>(nThreads));
    std::latch start(nThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < nPerThread; ++i) {
                std::int32_t nNumber = 0;
                if (AppendBusyLogAt(strPath, &nNumber)) {
                    given[static_cast<std::size_t>(t)].push_back(nNumber);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<long> all;
    for (const auto& numbers : given) {
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    return all;
}

TEST_F(BusyLogConcurrent, FiftyThreadsGetOneToFifty) {
    std::vector<long> given = AppendFromThreads(m_strPath, 50, 1);
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, OneTo(50));
    EXPECT_EQ(NumbersInFile(), OneTo(50));
}

TEST_F(BusyLogConcurrent, TwoProcessesGetDistinctNumbers) {
    constexpr int kProcesses = 2;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<long> given = AppendFromThreads(m_strPath, kThreads, kPerThread);
            ::_exit(given.size() == kThreads * kPerThread ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int nStatus = 0;
        ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    }
    EXPECT_EQ(NumbersInFile(), OneTo(kProcesses * kThreads * kPerThread));
}

}  // namespace
