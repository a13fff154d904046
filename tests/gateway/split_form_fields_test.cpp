// The extension's member cuts form data by the same rule as SplitFormData.
#include <gtest/gtest.h>

#include <string>

#include "busy_log_fixture.h"
#include "registry/gateway_extension.h"

namespace {

using namespace std::string_literals;

class SplitFormFields : public BusyLogDirectory {};

TEST_F(SplitFormFields, IsTheExtensionsMember) {
    // An empty drive: no configuration file, no servers.
    ::setenv("VEXU_DRIVE_C", m_directory.c_str(), 1);
    const CGatewayExtension extension;
    ::unsetenv("VEXU_DRIVE_C");

    struct Case {
        std::string input;
        int result;
        std::string after;
    };
    const Case cases[] = {
        {"name=east&k=v", 1, "name\0east\0k\0v"s},
        {"k=1&", 1,
         "k\0"
         "1\0"s},
        {"k=1&m", -1,
         "k\0"
         "1\0m"s},
        {"=1", -1, "=1"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.input;
        EXPECT_EQ(extension.SplitFormFields(buffer.data()), c.result) << c.input;
        EXPECT_EQ(buffer, c.after) << c.input;
    }
}

}  // namespace
