/*
 * Checks the two steps that take a request from its raw target to a mounted module:
 * parse_request_target splits off the query and brings the path to a normal form, and match_mount
 * compares such a path with a mount and returns what follows it. Each step has a table of cases
 * and one test that runs through it. The steps are tested apart, so the mount cases start from
 * paths already decoded.
 */
#include "extension_host/request_target.h"

#include <gtest/gtest.h>

namespace vexu::extension_host {
namespace {

// A request target, and its path, query and escape flag (path nullptr: rejected).
struct target_case {
    const char* target;
    const char* path;
    // The bytes after the first "?", still encoded; later question marks belong to it.
    const char* query;
    // Tells "/vexu.dll?" from "/vexu.dll", as both have an empty query.
    bool has_query;
    // True when a ".." had nothing left to remove. The path is then held at the root: in
    // "/a/../../b" the first ".." removes "a", the second sets the flag, and "/b" remains.
    bool escapes;
};

// Escapes are decoded before dot segments are resolved, so "..%2f..%2fb" climbs just like
// "../../b". Decoding later would let an encoded ".." through unnoticed.
const target_case target_cases[] = {
    {"/vexu.dll", "/vexu.dll", "", false, false},
    {"/vexu.dll?ListServer", "/vexu.dll", "ListServer", true, false},
    {"/vexu.dll?", "/vexu.dll", "", true, false},
    {"/vexu.dll?a=%20b&c=?d", "/vexu.dll", "a=%20b&c=?d", true, false},
    {"/vexu.dll/more/path?x", "/vexu.dll/more/path", "x", true, false},
    {"/vexu%2Edll", "/vexu.dll", "", false, false},
    {"/a/./b/../c", "/a/c", "", false, false},
    {"/a//b", "/a/b", "", false, false},
    {"/dir/", "/dir/", "", false, false},
    {"/dir/.", "/dir/", "", false, false},
    {"/", "/", "", false, false},
    {"/..", "/", "", false, true},
    {"/../etc/passwd", "/etc/passwd", "", false, true},
    {"/a/../../b", "/b", "", false, true},
    {"/%2e%2e/secret", "/secret", "", false, true},
    {"/a/..%2f..%2fb", "/b", "", false, true},
    {"/page#fragment", "/page", "", false, false},
    // Dots that are part of a name, and the dot segments and empty segments beside
    // them: a path already in its normal form is taken as it is.
    {"/a/.b/..c/d.", "/a/.b/..c/d.", "", false, false},
    {"/a/b/..", "/a/", "", false, false},
    {"//a", "/a", "", false, false},
    {"/a/./", "/a/", "", false, false},
    {"/a/b/.?q", "/a/b/", "q", true, false},
    {"http://example.test/vexu.dll?q", "/vexu.dll", "q", true, false},
    {"http://example.test", "/", "", false, false},
    {"vexu.dll", nullptr, "", false, false},
    {"*", nullptr, "", false, false},
    {"", nullptr, "", false, false},
    {"/bad%zzescape", nullptr, "", false, false},
    {"/short%2", nullptr, "", false, false},
    {"/nul%00byte", nullptr, "", false, false},
    {"http://example.test?q", nullptr, "", false, false},
};

TEST(ParseRequestTarget, DecodesAndNormalisesPathsAndKeepsTheRawQuery) {
    for (const auto& c : target_cases) {
        auto target = parse_request_target(c.target);
        // Fatal on failure: past this line a parsed target also means that c.path is not null and
        // can be compared.
        ASSERT_EQ(target.has_value(), c.path != nullptr) << c.target;
        if (target) {
            EXPECT_EQ(target->path, c.path) << c.target;
            EXPECT_EQ(target->query, c.query) << c.target;
            EXPECT_EQ(target->has_query, c.has_query) << c.target;
            EXPECT_EQ(target->escapes_root, c.escapes) << c.target;
        }
    }
}

// Mount, path, whether it matches and the path info (nullptr: none).
struct mount_case {
    const char* mount;
    const char* path;
    bool matches;
    const char* path_info;
};

// The mount must end at the end of the path or at a slash, which is why "/vexu.dllx" does not
// match. Under the mount "/" the path info keeps its leading slash, as it does for longer mounts.
const mount_case mount_cases[] = {
    {"/vexu.dll", "/vexu.dll", true, nullptr},
    {"/vexu.dll", "/vexu.dll/", true, "/"},
    {"/vexu.dll", "/vexu.dll/a/b", true, "/a/b"},
    {"/vexu.dll", "/vexu.dllx", false, nullptr},
    {"/vexu.dll", "/vexu.dl", false, nullptr},
    {"/vexu.dll", "/other", false, nullptr},
    {"/vexu.dll", "/VEXU.DLL", false, nullptr},
    {"/scripts/vexu.dll", "/scripts/vexu.dll/x", true, "/x"},
    {"/", "/", true, nullptr},
    {"/", "/anything", true, "/anything"},
};

TEST(MatchMount, MatchesTheMountItselfAndPathsBelowIt) {
    for (const auto& c : mount_cases) {
        // Starts with a value so that a match_mount which leaves it alone is caught. It has to be
        // cleared both when nothing matches and when the path equals the mount.
        std::optional<std::string> path_info = "stale";
        EXPECT_EQ(match_mount(c.mount, c.path, path_info), c.matches) << c.mount << " " << c.path;
        if (c.path_info != nullptr) {
            EXPECT_EQ(path_info, std::optional<std::string>(c.path_info)) << c.path;
        } else {
            EXPECT_EQ(path_info, std::nullopt) << c.path;
        }
    }
}

}  // namespace
}  // namespace vexu::extension_host
