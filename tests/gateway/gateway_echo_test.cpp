// The two demo echo backends behind the real gateway: vexu-echo and the Python
// kit's echo.py, each behind its own vexu-httpd with the same configuration, give
// the same answer to every request, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace fwd_test {
namespace {

std::string DemoIni(std::uint16_t nPort) {
    const std::string strServer = "server=127.0.0.1, " + std::to_string(nPort) + "\n";
    return "[demo]\n" + strServer + "timeout=5\nmessage=\"Demo is busy\"\n[full]\n" + strServer +
           "maxpending=-1\nmessage=\"Full\"\n";
}

// The reply as the client saw it, but for the Date field.
std::string Comparable(const reply& r) {
    std::string strOut = std::to_string(r.status) + " " + r.reason + "\n";
    for (const auto& [name, value] : r.fields) {
        if (name != "Date") {
            strOut += name + ": " + value + "\n";
        }
    }
    return strOut + "\n" + r.body;
}

TEST(GatewayEcho, EchoPyAnswersAsVexuEchoDoes) {
    host_test::echo_backend cEcho(host_test::echo_command());
    host_test::echo_backend pyEcho(host_test::echo_py_command());
    ASSERT_NE(cEcho.port(), 0);
    ASSERT_NE(pyEcho.port(), 0);
    host_test::served_module cHost(host_test::real_module_path(), {}, DemoIni(cEcho.port()));
    host_test::served_module pyHost(host_test::real_module_path(), {}, DemoIni(pyEcho.port()));
    ASSERT_TRUE(cHost.host->started() && pyHost.host->started());

    const std::vector<std::string> requests = {
        GetRequest("/vexu.dll?name=demo"),
        GetRequest("/vexu.dll?name=demo&"),
        GetRequest("/vexu.dll?name=demo&k=v&k=w&empty="),
        GetRequest("/vexu.dll?name=demo&e=%3Cb%3E%22%27&amp=a+b"),
        GetRequest("/vexu.dll?name=demo&CGIIP=10.9.9.9&CGIStr=forged"),
        GetRequest("/vexu.dll?name=demo&latin=caf%E9&utf8=caf%C3%A9"),
        GetRequest("/vexu.dll?name=full&k=v"),
        PostRequest("/vexu.dll", "name=demo&k=v+w&n=%41"),
        PostRequest("/vexu.dll", "name=demo&big=" + std::string(20000, 'x')),
    };
    for (const std::string& strRequest : requests) {
        SCOPED_TRACE(strRequest.substr(0, strRequest.find('\r')));
        const auto cReply = host_test::exchange(cHost.port(), strRequest);
        const auto pyReply = host_test::exchange(pyHost.port(), strRequest);
        ASSERT_TRUE(cReply && pyReply);
        EXPECT_NE(cReply->status, 502u) << cReply->body;
        EXPECT_EQ(Comparable(*pyReply), Comparable(*cReply));
        // A browser reads the page's UTF-8 as UTF-8, not as its own guess.
        if (cReply->status == 200) {
            EXPECT_NE(Comparable(*cReply).find("\nContent-Type: text/html; charset=utf-8\n"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace fwd_test
