/*
 * Checks the layout that help_text gives a usage line, a list of options with descriptions, and a
 * closing text. The expected output is compared whole, so blanks and line breaks count.
 */
#include "program/help_text.h"

#include <gtest/gtest.h>

namespace vexu::program {
namespace {

TEST(HelpText, WrapsDescriptionsInTheirColumn) {
    const std::string text =
        help_text("Usage: x\n",
                  {
                      {"--threads N", with_default("worker threads that run the module", "64")},
                      {"--queue N",
                       "requests that may wait for a worker; beyond that the host answers 503 with "
                       "Retry-After (default 256)"},
                      {"--status-listen ADDR:PORT", "serve /metrics there"},
                      {"--reuse-port", ""},
                  },
                  "Exit status: 0\n");
    // Descriptions start after 26 characters. "--status-listen ADDR:PORT" with its indent of 2
    // takes 27, so its description moves to the next line; an empty description adds no blanks
    // after the option.
    EXPECT_EQ(text,
              "Usage: x\n"
              "  --threads N             worker threads that run the module (default 64)\n"
              "  --queue N               requests that may wait for a worker; beyond that the\n"
              "                          host answers 503 with Retry-After (default 256)\n"
              "  --status-listen ADDR:PORT\n"
              "                          serve /metrics there\n"
              "  --reuse-port\n"
              "Exit status: 0\n");
}

TEST(HelpText, KeepsAWordLongerThanTheColumnWhole) {
    // Seventy characters do not fit beside the 26 of indent, yet the word must move to a new line
    // unbroken.
    const std::string word(70, 'x');
    EXPECT_EQ(help_text("", {{"--a", "b " + word}}),
              "  --a                     b\n                          " + word + "\n");
}

}  // namespace
}  // namespace vexu::program
