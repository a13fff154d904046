// One whole backend exchange through the Default handler in this process: the
// connect, the pending count, the request and the relay of the answer, against a
// loopback backend on threads of its own. Two answers: the demo backend's small
// page, and 64 KiB of binary records. Run it pinned (taskset) and compare builds
// side by side.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backend/echo.h"
#include "backend/tcp_server.h"
#include "backend/wire.h"
#include "frame/request_context.h"
#include "frame/response_stream.h"
#include "registry/gateway_extension.h"

namespace {

namespace wire = vexu::backend;

// The answer of 64 KiB: a header record, then binary records of 16 KiB.
void ServeBinary(int fd) {
    static const std::string kAnswer = [] {
        std::string answer;
        wire::append_i32(answer, 0);
        answer += wire::text_record("Content-Type: application/octet-stream\r\n");
        for (int i = 0; i < 4; ++i) {
            answer += wire::binary_record(std::string(16 * 1024, 'b'));
        }
        return answer + wire::end_record();
    }();
    std::string payload;
    // The pending count first, then the request, then the rest of the answer.
    if (wire::write_all(fd, std::string_view(kAnswer).substr(0, 4)) != wire::io_status::ok ||
        wire::read_request(fd, payload) != wire::io_status::ok) {
        return;
    }
    wire::write_all(fd, std::string_view(kAnswer).substr(4));
}

BOOL RemoteAddress(HCONN, LPSTR, LPVOID lpvBuffer, LPDWORD lpdwSize) {
    static const char kAddress[] = "127.0.0.1";
    if (*lpdwSize < sizeof kAddress) {
        return FALSE;
    }
    std::memcpy(lpvBuffer, kAddress, sizeof kAddress);
    *lpdwSize = sizeof kAddress;
    return TRUE;
}

// The backends, and the extension object loaded from a drive directory naming them.
struct Setup {
    Setup()
        : echo("127.0.0.1", 0, [](wire::connection& c) { wire::serve_echo(c.fd(), 0); }),
          binary("127.0.0.1", 0, [](wire::connection& c) { ServeBinary(c.fd()); }) {
        echo.start();
        binary.start();
        char szTemplate[] = "/tmp/vexu-forwarder-bench-XXXXXX";
        drive = ::mkdtemp(szTemplate);
        std::ofstream(drive / "vexu.ini")
            << "[echo]\nserver=127.0.0.1, " << echo.port() << "\ntimeout=10\n"
            << "[binary]\nserver=127.0.0.1, " << binary.port() << "\ntimeout=10\n";
        ::setenv("VEXU_DRIVE_C", drive.c_str(), 1);
        extension = std::make_unique<CGatewayExtension>();
    }
    ~Setup() {
        extension.reset();
        std::filesystem::remove_all(drive);
    }

    wire::tcp_server echo;
    wire::tcp_server binary;
    std::filesystem::path drive;
    std::unique_ptr<CGatewayExtension> extension;
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

void Exchange(benchmark::State& state, const char* pszForm, std::size_t nAnswerAtLeast) {
    Setup& setup = TheSetup();
    const std::string strForm = pszForm;
    std::string buffer;
    for (auto _ : state) {
        buffer = strForm;
        EXTENSION_CONTROL_BLOCK ecb{};
        ecb.GetServerVariable = &RemoteAddress;
        ecb.dwHttpStatusCode = 200;
        CRequestContext ctx(&ecb);
        ctx.m_pResponse = std::make_unique<CResponseStream>(4096);
        setup.extension->Default(&ctx, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        if (ecb.dwHttpStatusCode != 200 || ctx.m_pResponse->m_nSize < nAnswerAtLeast) {
            state.SkipWithError("the exchange failed");
            break;
        }
        benchmark::DoNotOptimize(ctx.m_pResponse->m_pBuffer);
    }
}

void BM_ExchangeEchoPage(benchmark::State& state) {
    Exchange(state, "name=echo&greeting=hello&k=v", 100);
}

void BM_ExchangeBinary64KiB(benchmark::State& state) {
    Exchange(state, "name=binary&k=v", 64 * 1024);
}

}  // namespace

BENCHMARK(BM_ExchangeEchoPage)->UseRealTime();
BENCHMARK(BM_ExchangeBinary64KiB)->UseRealTime();

BENCHMARK_MAIN();
