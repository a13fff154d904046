// Decoding and splitting a form of 1 KiB and of 64 KiB, in place, as a request does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/form_data.h"

namespace {

// name=east followed by fields with escapes and '+' until the text has the size.
std::string MakeForm(std::size_t nSize) {
    std::string text = "name=east";
    for (int i = 0; text.size() < nSize; ++i) {
        text += "&field" + std::to_string(i) + "=value+with%20escapes%41%2f" + std::to_string(i);
    }
    text.resize(nSize);
    // Do not end inside an escape or a name.
    while (!text.empty() && (text.back() == '%' || text[text.size() - 2] == '%')) {
        text.pop_back();
    }
    return text;
}

void DecodeAndSplit(benchmark::State& state) {
    const std::string form = MakeForm(static_cast<std::size_t>(state.range(0)));
    std::vector<char> buffer(form.size() + 1);
    for (auto _ : state) {
        std::memcpy(buffer.data(), form.c_str(), form.size() + 1);
        std::int32_t nLength = DecodeFormData(buffer.data());
        int nSplit = SplitFormData(buffer.data());
        benchmark::DoNotOptimize(nLength);
        benchmark::DoNotOptimize(nSplit);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(form.size()));
}

BENCHMARK(DecodeAndSplit)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
