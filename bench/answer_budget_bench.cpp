// The holds of one small answer, as a call makes them while its answer grows
// and once it is sent, on one budget shared by 1 to 8 threads: the cost of the
// common case, room and nobody waiting, as more threads take room at once.
#include <benchmark/benchmark.h>

#include "extension_host/answer_budget.h"

namespace {

using vexu::extension_host::answer_budget;

answer_budget& shared_budget() {
    static answer_budget budget(256 * 1024 * 1024);
    return budget;
}

void SmallAnswer(benchmark::State& state) {
    answer_budget& budget = shared_budget();
    for (auto _ : state) {
        answer_budget::share share(budget);
        benchmark::DoNotOptimize(share.hold(4096));
        benchmark::DoNotOptimize(share.hold(12288));  // its buffer moves: both count
        benchmark::DoNotOptimize(share.hold(8192));
    }  // and all of it goes back
}

BENCHMARK(SmallAnswer)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
