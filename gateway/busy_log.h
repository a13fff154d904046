// The busy log: one numbered, time-stamped line per request that the gateway could
// not forward (backend busy or exchange failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* kBusyLogPath = "c:\\Busy.log";

// Appends the next line to "c:\Busy.log" (mapped onto the drive directory). Reports
// nothing: a log that cannot be opened simply gets no line.
void AppendBusyLog();

// The same for a file path as it is. Returns false when the file could not be
// opened; otherwise true, with the number written in *pnNumber if asked for.
// Finding the last number and appending are one step for every thread of the
// module and every process that appends the same way.
bool AppendBusyLogAt(const std::string& strPath, std::int32_t* pnNumber = nullptr);

// The last number of the log open at hFile: that of the last piece that begins with
// a number when the file is read from its start in pieces of at most 49 characters,
// each ending at a newline or after 49 characters; 0 when no piece does. Read back
// from the end, so its cost follows the log's last lines, not its length.
std::int32_t FindLastBusyNumber(int hFile);

// Whether a piece read as above begins with a number for "%d": white space skipped,
// an optional sign, at least one digit; the text ends at a NUL byte or after nLength.
bool ParseBusyNumber(const char* pPiece, std::size_t nLength, std::int32_t* pnNumber);
