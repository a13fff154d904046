/*
 * Checks which request paths static_files maps to a file under its root and which content type a
 * path's extension gives. The fixture builds a small tree before each test, with one link that
 * stays inside the root and one that leads to a file beside it. Each test then makes its own
 * static_files on that tree and compares resolve's answers with canonical paths.
 */
#include "host/connection/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/httpd_process.h"

namespace vexu::host {
namespace {

class StaticFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(outside_.file("www/sub"));
        outside_.write("www/index.html", "<html>home</html>");
        outside_.write("www/sub/page.txt", "text");
        outside_.write("secret.txt", "secret");
        ASSERT_EQ(symlink(outside_.file("secret.txt").c_str(), outside_.file("www/leak").c_str()),
                  0);
        // The target is relative to the link's own directory, www, so this link leads to
        // www/sub/page.txt.
        ASSERT_EQ(symlink("sub/page.txt", outside_.file("www/inside").c_str()), 0);
    }
    // Resolves links in the temporary directory's own path too; it throws when the file does not
    // exist.
    std::string real(std::string_view name) {
        return std::filesystem::canonical(outside_.file(name)).string();
    }
    host_test::temp_dir outside_;
};

TEST_F(StaticFilesTest, ResolvesFilesAndDirectoryIndexesInsideTheRoot) {
    static_files files(outside_.file("www"));
    EXPECT_EQ(files.resolve("/"), real("www/index.html"));
    EXPECT_EQ(files.resolve("/index.html"), real("www/index.html"));
    EXPECT_EQ(files.resolve("/sub/page.txt"), real("www/sub/page.txt"));
    EXPECT_EQ(files.resolve("/inside"), real("www/sub/page.txt"));
}

TEST_F(StaticFilesTest, NamesNothingOutsideTheRootOrMissing) {
    static_files files(outside_.file("www"));
    for (const char* path : {"/leak", "/missing.html", "/sub/", "/sub", "/../secret.txt",
                             "/sub/../../secret.txt", "relative", ""}) {
        EXPECT_EQ(files.resolve(path), std::nullopt) << path;
    }
}

TEST_F(StaticFilesTest, AMissingRootIsRefused) {
    EXPECT_THROW(static_files(outside_.file("nope")), std::runtime_error);
    // This path exists but is a regular file, not a directory.
    EXPECT_THROW(static_files(outside_.file("secret.txt")), std::runtime_error);
}

TEST(ContentTypeFor, ByExtensionInAnyCase) {
    EXPECT_EQ(content_type_for("/a/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/a/INDEX.HTM"), "text/html");
    EXPECT_EQ(content_type_for("/a/style.css"), "text/css");
    EXPECT_EQ(content_type_for("/a/logo.png"), "image/png");
    EXPECT_EQ(content_type_for("/a.d/noextension"), "application/octet-stream");
}

}  // namespace
}  // namespace vexu::host
