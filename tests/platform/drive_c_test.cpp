/*
 * Checks how MapDrivePath turns a path on drive C into a path below a host directory. Each test
 * holds a temp_dir made with as_drive_c, whose path becomes the drive directory, then compares the
 * return value and the output string. Accepted paths must give the directory, a slash and the
 * cleaned components, while refused ones must give false and leave the output alone. The last test
 * changes the environment variable itself to see how the directory's own spelling is joined.
 */
#include "platform/drive_c.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace {

// A path the mapping refuses leaves the output as it was.
constexpr const char* kUntouched = "untouched";

TEST(MapDrivePath, PathsOnDriveCLandInTheDriveDirectory) {
    const host_test::temp_dir drive(host_test::as_drive_c);
    struct Case {
        const char* path;
        const char* mapped;  // below the drive directory
    };
    // Either slash separates components, and a path with no slash after the colon counts from the
    // root as well. In the seventh row the components are empty, logs, two empties, Busy.log and a
    // last empty, so logs/Busy.log remains.
    const Case cases[] = {
        {"c:\\vexu.ini", "vexu.ini"},
        {"C:\\vexu.ini", "vexu.ini"},
        {"c:/vexu.ini", "vexu.ini"},
        {"c:vexu.ini", "vexu.ini"},
        {"c:\\logs\\Busy.log", "logs/Busy.log"},
        {"c:\\logs/old\\Busy.log", "logs/old/Busy.log"},
        {"c:\\\\logs\\\\\\Busy.log\\", "logs/Busy.log"},  // empty components drop out
        {"c:\\.\\logs\\.\\Busy.log", "logs/Busy.log"},
        {"c:\\a..b", "a..b"},  // only a whole ".." climbs
        {"c:\\...", "..."},
        {"c:\\.vexu", ".vexu"},
        {"c:\\with space\\x", "with space/x"},
    };
    for (const Case& c : cases) {
        std::string strMapped = kUntouched;
        EXPECT_TRUE(MapDrivePath(c.path, strMapped)) << c.path;
        EXPECT_EQ(strMapped, drive.path() + "/" + c.mapped) << c.path;
    }
}

TEST(MapDrivePath, RefusesWhatIsNotAFileOnDriveCOrWouldLeaveItsDirectory) {
    const host_test::temp_dir drive(host_test::as_drive_c);
    // A path that names no component is refused too: "c:\\.\\." has only dots that drop out, which
    // would leave the drive directory itself.
    const char* const refused[] = {
        "",
        "c",
        "c:",
        "c:\\",
        "c:/\\/",
        "c:\\.\\.",
        "d:\\vexu.ini",
        "\\vexu.ini",
        "vexu.ini",
        "/etc/passwd",
        "cc:\\vexu.ini",
        "c:\\..",
        "c:\\..\\etc\\passwd",
        "c:/../vexu.ini",
        "c:\\logs\\..\\vexu.ini",  // stays inside, but ".." is refused wherever it is
        "c:\\logs\\..",
    };
    for (const char* pszPath : refused) {
        std::string strMapped = kUntouched;
        EXPECT_FALSE(MapDrivePath(pszPath, strMapped)) << '"' << pszPath << '"';
        EXPECT_EQ(strMapped, kUntouched) << '"' << pszPath << '"';
    }
    std::string strMapped = kUntouched;
    EXPECT_FALSE(MapDrivePath(nullptr, strMapped));
    EXPECT_EQ(strMapped, kUntouched);
}

TEST(MapDrivePath, TheDriveDirectoryIsNamedByTheEnvironment) {
    // The helper puts back what VEXU_DRIVE_C held before the test.
    const host_test::temp_dir drive(host_test::as_drive_c);
    struct Case {
        const char* drive;  // VEXU_DRIVE_C; null: unset
        const char* mapped;
    };
    const Case cases[] = {
        {"/srv/vexu", "/srv/vexu/vexu.ini"},
        {"/srv/vexu/", "/srv/vexu/vexu.ini"},
        {"/", "/vexu.ini"},
        {"relative/dir", "relative/dir/vexu.ini"},
        {"", "./vexu.ini"},  // empty counts as unset: the current directory
        {nullptr, "./vexu.ini"},
    };
    for (const Case& c : cases) {
        // The variable is read again at each call, so a change between two rows takes effect
        // without any reset.
        if (c.drive != nullptr) {
            ::setenv(kDriveEnvironmentVariable, c.drive, 1);
        } else {
            ::unsetenv(kDriveEnvironmentVariable);
        }
        // The label tells the unset row from the row with an empty value, which expect the same
        // result.
        const char* pszLabel = c.drive != nullptr ? c.drive : "(unset)";
        std::string strMapped;
        EXPECT_TRUE(MapDrivePath("c:\\vexu.ini", strMapped)) << pszLabel;
        EXPECT_EQ(strMapped, c.mapped) << pszLabel;
    }
}

}  // namespace
