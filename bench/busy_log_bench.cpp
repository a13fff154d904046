// One busy event appended to a log of 10 lines and to one of 1,000,000 lines: the
// last number is read back from the end, so the two should cost about the same.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "gateway/busy_log.h"

namespace {

std::string MakeLog(long nLines) {
    std::string strPath =
        (std::filesystem::temp_directory_path() /
         ("vexu-bench-busy-" + std::to_string(::getpid()) + "-" + std::to_string(nLines) + ".log"))
            .string();
    std::FILE* pFile = std::fopen(strPath.c_str(), "w");
    for (long i = 1; i <= nLines; ++i) {
        std::fprintf(pFile, "%-15ld  Sun Sep 16 01:03:52\n", i);
    }
    std::fclose(pFile);
    return strPath;
}

void AppendEvent(benchmark::State& state) {
    const std::string strPath = MakeLog(state.range(0));
    for (auto _ : state) {
        std::int32_t nNumber = 0;
        AppendBusyLogAt(strPath, &nNumber);
        benchmark::DoNotOptimize(nNumber);
    }
    std::filesystem::remove(strPath);
}

BENCHMARK(AppendEvent)->Arg(10)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
