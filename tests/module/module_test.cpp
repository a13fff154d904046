// The module as a web server sees it: loaded with dlopen, reached only through its
// three exported entry points, unloaded with dlclose.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "platform/extension_interface.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The path comes from the macro VEXU_MODULE_PATH, so the build decides which module file is loaded
// and inspected.
constexpr const char* kModulePath = VEXU_MODULE_PATH;

// Two sections of one name: the loader must destroy the first record, and the
// unload the rest, each once.
constexpr const char* kFixture =
    "[east]\nserver=10.0.0.1, 9001\nmessage=old\n"
    "[west]\nserver=10.0.0.2, 9002\ntimeout=5\nretry=1\nmaxpending=3\n"
    "message=\"West is busy.\"\n"
    "[east]\nserver=10.0.0.9, 9009\n";

// What the fixture must turn into. The second [east] wins: port 9009 shows and the earlier message
// "old" is gone. Keys that section leaves out appear as defaults: timeout=60, retry=0,
// maxpending=2147483647 and an empty message. West keeps its own values, and its message loses the
// surrounding quotes.
constexpr const char* kListing =
    "<html><head><title>Default MFC Web Server Extension</title></head><body>"
    "Version 1.1<p>"
    "[east]<br>server=10.0.0.9, 9009<br>timeout=60<br>retry=0<br>maxpending=2147483647<br>"
    "message=<p>"
    "[west]<br>server=10.0.0.2, 9002<br>timeout=5<br>retry=1<br>maxpending=3<br>"
    "message=West is busy.<p>"
    "</body></html>";

// The host side of one request: a request block whose callbacks record what the
// module sends.
struct RecordedRequest {
    // The braces zero the block, so a field the constructor does not set reads as 0 or null.
    EXTENSION_CONTROL_BLOCK ecb{};
    std::string strMethod;
    std::string strQuery;
    std::string strStatusLine;
    std::string strHeaderText;
    std::string strBody;
    int nHeaderRequests = 0;

    // The block borrows pointers into strMethod and strQuery, which are already built when the
    // body runs. Both strings must stay unchanged while the module uses the block.
    RecordedRequest(const char* pszMethod, const char* pszQuery)
        : strMethod(pszMethod), strQuery(pszQuery) {
        ecb.cbSize = sizeof ecb;
        ecb.dwVersion = HSE_VERSION;
        // The callbacks are static and get only this handle, so it carries the object's own
        // address for them to cast back.
        ecb.ConnID = this;
        ecb.lpszMethod = strMethod.data();
        ecb.lpszQueryString = strQuery.data();
        ecb.lpszPathInfo = nullptr;
        ecb.WriteClient = &WriteClient;
        ecb.ReadClient = &ReadClient;
        ecb.ServerSupportFunction = &ServerSupportFunction;
        ecb.GetServerVariable = &GetServerVariable;
    }
    // A copy would hold a block whose ConnID and string pointers still refer to the source object.
    RecordedRequest(const RecordedRequest&) = delete;
    RecordedRequest& operator=(const RecordedRequest&) = delete;

    // Everything after the header block; the first two bytes are its closing CR LF.
    static BOOL WriteClient(HCONN hConn, LPVOID pBuffer, LPDWORD pdwBytes, DWORD) {
        // The byte count decides the length, so a zero byte in the answer does not cut the
        // recording short.
        static_cast<RecordedRequest*>(hConn)->strBody.append(static_cast<const char*>(pBuffer),
                                                             *pdwBytes);
        return TRUE;
    }
    // Success with zero bytes means that the request has no body to read.
    static BOOL ReadClient(HCONN, LPVOID, LPDWORD pdwSize) {
        *pdwSize = 0;
        return TRUE;
    }
    // Accepts just the header request and answers FALSE to other codes without recording them. For
    // this code the interface passes the status line in pBuffer and the header text through the
    // pointer typed as LPDWORD, hence the cast.
    static BOOL ServerSupportFunction(HCONN hConn, DWORD dwRequest, LPVOID pBuffer, LPDWORD,
                                      LPDWORD pdwDataType) {
        auto* pSelf = static_cast<RecordedRequest*>(hConn);
        if (dwRequest != HSE_REQ_SEND_RESPONSE_HEADER) {
            return FALSE;
        }
        // Counted rather than flagged, so a header block sent twice is noticed.
        ++pSelf->nHeaderRequests;
        pSelf->strStatusLine = pBuffer != nullptr ? static_cast<const char*>(pBuffer) : "";
        pSelf->strHeaderText =
            pdwDataType != nullptr ? reinterpret_cast<const char*>(pdwDataType) : "";
        return TRUE;
    }
    // Gives the same address whatever variable is asked for, cut to the caller's buffer size by
    // snprintf.
    static BOOL GetServerVariable(HCONN, LPSTR, LPVOID pBuffer, LPDWORD pdwSize) {
        std::snprintf(static_cast<char*>(pBuffer), *pdwSize, "127.0.0.1");
        return TRUE;
    }
};

// Looks up an entry point and casts it to its function type. A missing symbol is recorded but
// still returned as null, because a fatal assertion cannot be used in a function that returns a
// value. The caller must check the result before calling it.
template <class T>
T Entry(void* hModule, const char* pszName) {
    void* pSymbol = ::dlsym(hModule, pszName);
    EXPECT_NE(pSymbol, nullptr) << pszName << ": " << ::dlerror();
    return reinterpret_cast<T>(pSymbol);
}

}  // namespace

// Lists the symbols that the module defines for dynamic linking and compares the whole set, so an
// extra export fails just as a missing one does.
TEST(Module, ExportsExactlyTheThreeEntryPoints) {
    std::string strCommand = std::string("nm -D --defined-only ") + kModulePath;
    FILE* pPipe = ::popen(strCommand.c_str(), "r");
    ASSERT_NE(pPipe, nullptr);
    std::string strOutput;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pPipe)) > 0;) {
        strOutput.append(buffer, n);
    }
    // pclose waits for nm and returns its exit status, so an nm that failed stops the test here.
    ASSERT_EQ(::pclose(pPipe), 0) << strOutput;

    // Each line: value, type, name.
    std::set<std::string> names;
    std::istringstream lines(strOutput);
    for (std::string strLine; std::getline(lines, strLine);) {
        std::istringstream fields(strLine);
        std::string strValue, strType, strName;
        fields >> strValue >> strType >> strName;
        names.insert(strName);
    }
    EXPECT_EQ(names, (std::set<std::string>{"GetExtensionVersion", "HttpExtensionProc",
                                            "TerminateExtension"}))
        << strOutput;
}

TEST(Module, LoadsServesAndUnloads) {
    const host_test::temp_dir drive(host_test::as_drive_c);
    // Written before the load, so the fixture is in place whichever call reads it.
    drive.write("vexu.ini", kFixture);
    // RTLD_NOW resolves the module's function references at once, so an unresolved one fails here
    // and not in a later call.
    void* hModule = ::dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(hModule, nullptr) << ::dlerror();

    auto pfnGetExtensionVersion = Entry<PFN_GETEXTENSIONVERSION>(hModule, "GetExtensionVersion");
    auto pfnHttpExtensionProc = Entry<PFN_HTTPEXTENSIONPROC>(hModule, "HttpExtensionProc");
    auto pfnTerminateExtension = Entry<PFN_TERMINATEEXTENSION>(hModule, "TerminateExtension");
    ASSERT_TRUE(pfnGetExtensionVersion && pfnHttpExtensionProc && pfnTerminateExtension);

    HSE_VERSION_INFO version;
    version.dwExtensionVersion = 0;
    // Filled with a non-zero byte so that the string comparison holds only if the module writes
    // its own terminator.
    std::memset(version.lpszExtensionDesc, 'Z', sizeof version.lpszExtensionDesc);
    EXPECT_EQ(pfnGetExtensionVersion(&version), TRUE);
    EXPECT_EQ(version.dwExtensionVersion, 0x00040000u);
    EXPECT_STREQ(version.lpszExtensionDesc, "vexu Extension");

    {
        RecordedRequest request("GET", "ListServer");
        EXPECT_EQ(pfnHttpExtensionProc(&request.ecb), HSE_STATUS_SUCCESS);
        EXPECT_EQ(request.ecb.dwHttpStatusCode, 200u);
        EXPECT_EQ(request.nHeaderRequests, 1);
        EXPECT_EQ(request.strStatusLine, "200 OK");
        EXPECT_EQ(request.strHeaderText, "Content-Type: text/html\r\n");
        EXPECT_EQ(request.strBody, std::string("\r\n") + kListing);
    }
    {
        RecordedRequest request("GET", "Copyright");
        EXPECT_EQ(pfnHttpExtensionProc(&request.ecb), HSE_STATUS_SUCCESS);
        EXPECT_NE(request.strBody.find("Vexu.dll Version 1.1<p>"), std::string::npos)
            << request.strBody;
    }

    EXPECT_EQ(pfnTerminateExtension(0), TRUE);
    // A result of 0 does not prove that the code has left the process, so the RTLD_NOLOAD probe
    // follows: it loads nothing and returns null if the module is no longer resident.
    EXPECT_EQ(::dlclose(hModule), 0) << ::dlerror();
    // Unloaded for real, so the extension object's destructor has run.
    EXPECT_EQ(::dlopen(kModulePath, RTLD_NOW | RTLD_NOLOAD), nullptr);

#if defined(__SANITIZE_ADDRESS__)
    // A record the unload did not destroy is unreachable now that the module is gone.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}
