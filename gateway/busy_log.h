// The busy log: one numbered, time-stamped line per request that the gateway could
// not forward (backend busy or exchange failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* kBusyLogPath = "c:\\Busy.log";

// Appends the next line to "c:\Busy.log" (mapped onto the drive directory). The
// request's answer never depends on it; the result is 0 when the line was written
// (or there is no drive to write it to), otherwise the error number of the step
// that failed, so that the caller can report the line lost.
int AppendBusyLog();

// The same for a file path as it is. Returns true when the line was written, with
// its number in *pnNumber if asked for; false when it was not, with the error
// number in *pnError if asked for. A line is written whole or not at all (a full
// disk takes back a part written), and the number of a line not written is taken
// by the next. An open that fails for want of descriptors is tried again a few
// times within some 30 ms. Finding the last number and appending are one step for
// every thread of the module and every process that appends the same way.
bool AppendBusyLogAt(const std::string& strPath, std::int32_t* pnNumber = nullptr,
                     int* pnError = nullptr);

// The last number of the log open at hFile: that of the last piece that begins with
// a number when the file is read from its start in pieces of at most 49 characters,
// each ending at a newline or after 49 characters; 0 when no piece does. Read back
// from the end, so its cost follows the log's last lines, not its length.
std::int32_t FindLastBusyNumber(int hFile);

// Whether a piece read as above begins with a number for "%d": white space skipped,
// an optional sign, at least one digit; the text ends at a NUL byte or after nLength.
bool ParseBusyNumber(const char* pPiece, std::size_t nLength, std::int32_t* pnNumber);
