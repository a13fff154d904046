// Any bytes as "c:\vexu.ini": loading them, listing the servers and unloading
// must work, and each record must be what a section of at most 255 characters
// can give. The configuration check reads the same bytes to the same servers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "registry/gateway_extension.h"
#include "registry/server_config_check.h"
#include "support/test_host.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzDrive();
    TrapOnTestFailure();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    WriteDriveFile("vexu.ini", pData, nSize);
    CGatewayExtension extension;
    for (const auto& [strName, pEntry] : extension.m_mapServers) {
        if (pEntry == nullptr || pEntry->m_strName != strName) {
            FuzzFail("a record is not stored under its own name");
        }
        if (strName.size() > 255 || pEntry->m_strAddress.size() > 255 ||
            pEntry->m_strMessage.size() > 255) {
            FuzzFail("a record holds a text longer than a line");
        }
    }
    CConfigReport report = CheckServerConfig(FuzzDrive());
    if (report.nServers != extension.m_mapServers.size()) {
        FuzzFail("the check read other servers than the module");
    }
    for (const CConfigFinding& finding : report.findings) {
        if (FormatFinding(finding).empty()) {
            FuzzFail("a finding without text");
        }
    }
    TestHost host("GET", "ListServer");
    host.Run();
    if (host.nHeaderRequests != 1 || host.Body().find("Version 1.1<p>") == std::string::npos) {
        FuzzFail("the listing was not sent");
    }
    return 0;
}
