// The request message for forms of 1 KiB and 64 KiB. The build decodes and splits
// the form in place, so every iteration first copies the form back into its buffer;
// that copy is part of what is measured.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/request_message.h"

namespace {

// name=east, then fields of plain text with an escape and a '+' in each, the last
// value padded so that the form has exactly nSize bytes.
std::string MakeForm(std::size_t nSize) {
    std::string strForm = "name=east";
    for (int i = 0;; ++i) {
        const std::string strField =
            "&field" + std::to_string(i) + "=some+value%2C" + std::string(20, 'x');
        if (strForm.size() + strField.size() > nSize) {
            break;
        }
        strForm += strField;
    }
    strForm.append(nSize - strForm.size(), 'x');
    return strForm;
}

void BM_BuildRequestMessage(benchmark::State& state) {
    const std::string strForm = MakeForm(static_cast<std::size_t>(state.range(0)));
    std::vector<char> buffer(strForm.size() + 1);
    const std::string strAddress = "127.0.0.1";
    for (auto _ : state) {
        std::memcpy(buffer.data(), strForm.c_str(), strForm.size() + 1);
        CRequestMessage message = BuildRequestMessage(buffer.data(), strAddress);
        if (message.m_nSplit < 0) {
            state.SkipWithError("the form did not split");
            break;
        }
        benchmark::DoNotOptimize(message.Payload());
        benchmark::DoNotOptimize(message.PayloadLength());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(strForm.size()));
}
BENCHMARK(BM_BuildRequestMessage)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
