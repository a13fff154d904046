// Helpers shared by the fuzz targets that run the whole module: a temporary
// directory standing for drive c:, and a test host whose failures end the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The drive directory: made once, named by VEXU_DRIVE_C from then on, and removed
// with everything in it when the process exits.
const std::string& FuzzDrive();

// Writes a file of the drive, replacing what it held.
void WriteDriveFile(const std::string& strName, const void* pData, std::size_t nSize);
void WriteDriveFile(const std::string& strName, const std::string& strContent);

// Removes "c:\Busy.log" now and then, so that a long run does not fill the disk
// with busy lines.
void TrimBusyLog();

// The recording test host reports faults (a callback with a stale ConnID) as test
// failures; in a fuzzer they must be crashes.
void TrapOnTestFailure();

// Ends the run as a crash with a message naming the broken property.
[[noreturn]] void FuzzFail(const char* pszWhat);
