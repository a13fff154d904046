// Drive c: on this platform: the module keeps its fixed paths ("c:\vexu.ini",
// "c:\Busy.log") and they are mapped into the directory that stands for the drive,
// named by VEXU_DRIVE_C (the current directory when it is unset).
#pragma once

#include <string>

inline constexpr const char* kDriveEnvironmentVariable = "VEXU_DRIVE_C";

// Maps a path on drive c: to a file path under the drive directory. Backslashes
// and slashes both separate components. False for a path that is not on drive c:
// or that would leave the directory.
bool MapDrivePath(const char* pszPath, std::string& strMapped);
