#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "frame/request_context.h"
#include "frame/response_stream.h"
#include "registry/gateway_extension.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kPageHeader = "Content-Type: text/html\r\n";
// Both handlers open with this text, and the title is the same for both.
constexpr const char* kPageHead =
    "<html><head><title>Default MFC Web Server Extension</title></head><body>";
constexpr const char* kPageEnd = "</body></html>";

// One response cut in two: strHeader holds the bytes before the header end, strBody those from
// there on.
struct Page {
    std::string strHeader;
    std::string strBody;
};

// Runs a handler on a context of its own with a fresh stream, as dispatch would.
template <class Handler>
Page RunHandler(CGatewayExtension& extension, Handler handler) {
    // The context is given a pointer to this block, so the block is declared first and outlives
    // it.
    EXTENSION_CONTROL_BLOCK ecb{};
    CRequestContext ctx(&ecb);
    // Without a stream the handlers return having written nothing, so it has to be in place before
    // the call.
    ctx.m_pResponse = std::make_unique<CResponseStream>(4096);
    (extension.*handler)(&ctx);
    const CResponseStream& stream = *ctx.m_pResponse;
    // The length comes from the stream, so the buffer needs no terminating NUL and a NUL inside
    // the page would not cut it short.
    std::string strAll(reinterpret_cast<const char*>(stream.m_pBuffer), stream.m_nSize);
    // A header end beyond the data would make the second substr throw; this reports the cause
    // first.
    EXPECT_LE(ctx.m_nHeaderEnd, stream.m_nSize);
    return {strAll.substr(0, ctx.m_nHeaderEnd), strAll.substr(ctx.m_nHeaderEnd)};
}

}  // namespace

TEST(ListServer, ListsEveryServerWithAllItsValues) {
    host_test::temp_dir drive(host_test::as_drive_c);
    drive.write("vexu.ini",
                "[west]\nserver=10.0.0.2, 9002\nmessage=\"\"\n"
                "[east]\nserver 10.0.0.1 9001\ntimeout 30\nretry -1\nmaxpending 70000\n"
                "message \"<b>Busy</b>, wait\"\n"
                "[\"a b\"]\n"
                "[west]\nserver 10.0.0.3 99999\n");
    CGatewayExtension extension;
    Page page = RunHandler(extension, &CGatewayExtension::ListServer);
    EXPECT_EQ(page.strHeader, kPageHeader);
    // Values appear as they were loaded: port 99999 is not cut to 16 bits, and the markup in the
    // message is not escaped.
    EXPECT_EQ(page.strBody,
              std::string(kPageHead) + "Version 1.1<p>" +
                  "[a b]<br>server=, 0<br>timeout=60<br>retry=0<br>maxpending=2147483647<br>"
                  "message=<p>"
                  "[east]<br>server=10.0.0.1, 9001<br>timeout=30<br>retry=-1<br>"
                  "maxpending=70000<br>message=<b>Busy</b>, wait<p>"
                  "[west]<br>server=10.0.0.3, 99999<br>timeout=60<br>retry=0<br>"
                  "maxpending=2147483647<br>message=<p>" +
                  kPageEnd);
}

TEST(ListServer, ShowsMaxConnOnlyForServersThatSetIt) {
    host_test::temp_dir drive(host_test::as_drive_c);
    // The maxconn of 0 tells a key that was set to zero from one that was left out: [c] must show
    // "maxconn=0" while [b] shows no such line.
    drive.write("vexu.ini", "[a]\nmaxconn 8\n[b]\n[c]\nmaxconn 0\n");
    CGatewayExtension extension;
    Page page = RunHandler(extension, &CGatewayExtension::ListServer);
    const std::string strValues =
        "server=, 0<br>timeout=60<br>retry=0<br>maxpending=2147483647<br>";
    EXPECT_EQ(page.strBody, std::string(kPageHead) + "Version 1.1<p>" + "[a]<br>" + strValues +
                                "maxconn=8<br>message=<p>" + "[b]<br>" + strValues + "message=<p>" +
                                "[c]<br>" + strValues + "maxconn=0<br>message=<p>" + kPageEnd);
}

TEST(ListServer, ListsNothingForAnEmptyRegistry) {
    host_test::temp_dir drive(host_test::as_drive_c);
    // No vexu.ini was written, so the registry is empty and the page goes from the version line
    // straight to its end.
    CGatewayExtension extension;
    Page page = RunHandler(extension, &CGatewayExtension::ListServer);
    EXPECT_EQ(page.strHeader, kPageHeader);
    EXPECT_EQ(page.strBody, std::string(kPageHead) + "Version 1.1<p>" + kPageEnd);
}

TEST(ListServer, WritesNothingWithoutAStream) {
    host_test::temp_dir drive(host_test::as_drive_c);
    drive.write("vexu.ini", "[east]\n");
    CGatewayExtension extension;
    EXTENSION_CONTROL_BLOCK ecb{};
    // This context never gets a stream. Both handlers must notice that, create none of their own
    // and leave the header end at 0.
    CRequestContext ctx(&ecb);
    extension.ListServer(&ctx);
    extension.Copyright(&ctx);
    EXPECT_EQ(ctx.m_pResponse, nullptr);
    EXPECT_EQ(ctx.m_nHeaderEnd, 0u);
}

TEST(Copyright, WritesTheVersionPage) {
    host_test::temp_dir drive(host_test::as_drive_c);
    drive.write("vexu.ini", "[east]\n");
    CGatewayExtension extension;
    const std::string strExpected = std::string(kPageHead) +
                                    "Vexu.dll Version 1.1<p>"
                                    "Copyright (c) 2026 the vexu project. Free to use and "
                                    "change.<p>"
                                    "https://vexu.example/" +
                                    kPageEnd;
    // The second round shows that the page does not depend on an earlier call; the loaded server
    // must not appear in it either.
    for (int n = 0; n < 2; ++n) {
        Page page = RunHandler(extension, &CGatewayExtension::Copyright);
        EXPECT_EQ(page.strHeader, kPageHeader);
        EXPECT_EQ(page.strBody, strExpected);
    }
}
