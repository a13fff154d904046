// Whole requests through the exported entry point: the method, how the body
// arrives, the query string and the body all come from the input. The servers
// refuse at once (127.0.0.1 port 1) or have no IPv4 address at all, so every
// forwarded request fails fast and never leaves the machine. Every request the
// module answers with the list of servers must be one that vexu-httpd's listing
// guard recognises, or --listing-from could be passed by.
//
// Input: one selector byte, then the query string up to the first 0xFF byte, then
// the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "host/connection/listing_guard.h"
#include "registry/gateway_extension.h"
#include "support/test_host.h"

namespace {

constexpr const char* kConfig =
    "[srv]\nserver 127.0.0.1 1\ntimeout 1\nmaxpending 5\nmessage \"srv is down\"\n"
    "[bad]\nserver not-an-address 9001\ntimeout 1\nmessage bad\n";

constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "get", "post", "PUT"};
constexpr std::size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    WriteDriveFile("vexu.ini", kConfig);
    TrapOnTestFailure();
    static CGatewayExtension extension;
    if (extension.m_mapServers.size() != 2) {
        FuzzFail("the configuration was not loaded");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize == 0) {
        return 0;
    }
    const unsigned nSelector = pData[0];
    const std::string strInput(reinterpret_cast<const char*>(pData) + 1, nSize - 1);
    const std::size_t nSplit = strInput.find('\xFF');
    const std::string strQuery = strInput.substr(0, nSplit);
    const std::string strBody = nSplit == std::string::npos ? "" : strInput.substr(nSplit + 1);

    const std::string strMethod = kMethods[nSelector % kMethodCount];
    TestHost host(strMethod, strQuery, strBody);
    switch (nSelector / kMethodCount % 3) {
        case 1:  // all of the body through ReadClient
            host.nAvailable = 0;
            break;
        case 2:  // half in the block, the rest in small reads
            host.nAvailable = strBody.size() / 2;
            host.nReadChunk = 7;
            break;
        default:
            break;
    }
    if (nSelector / (kMethodCount * 3) % 2 == 1) {
        host.dwDeclaredLength = static_cast<DWORD>(strBody.size() + 10);  // the client stops short
    }
    host.Run();
    TrimBusyLog();

    // Only the listing writes a section's "[name]<br>", unless an error page echoes
    // it from the request: inputs that could spell it are left out.
    const bool bCouldEcho = strInput.find_first_of("[<%") != std::string::npos;
    if (!bCouldEcho && host.Body().find("[srv]<br>") != std::string::npos &&
        !vexu::host::names_listing(strMethod, strQuery, strBody)) {
        FuzzFail("the module listed the servers for a request the listing guard let pass");
    }

    const bool bKnownMethod = strMethod != "HEAD" && strMethod != "PUT";
    if (host.nHeaderRequests > 1 || (bKnownMethod && host.nHeaderRequests != 1)) {
        FuzzFail("a request was not answered exactly once");
    }
    return 0;
}
