#include "host/logs/log_json.h"

#include <gtest/gtest.h>

#include <string>

namespace vexu::host {
namespace {

TEST(ValidUtf8, KeepsUtf8AndReplacesEverythingElse) {
    // Input -> what a JSON line may carry.
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"a\xC3", "a\xEF\xBF\xBD"},                // cut short at the end
        {"\xC3(", "\xEF\xBF\xBD("},                // a lead byte without its follower
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // JSON escapes it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
    }
}

TEST(ErrorFieldsJson, NumbersAreNumbersAndTextIsEscaped) {
    const std::vector<extension_host::log_field> fields = {
        {"client", "10.0.0.7"}, {"request", "GET /\"x\"\n HTTP/1.1"},
        {"status", "502"},      {"cause", "closed"},
        {"bytes", "4x"},        {"ms", "12"}};
    EXPECT_EQ(error_fields_json("2026-12-24T20:31:37.123+0000", fields),
              R"({"time":"2026-12-24T20:31:37.123+0000","client":"10.0.0.7",)"
              R"("request":"GET /\"x\"\n HTTP/1.1","status":502,"cause":"closed","bytes":"4x",)"
              R"("ms":12})"
              "\n");
}

}  // namespace
}  // namespace vexu::host
