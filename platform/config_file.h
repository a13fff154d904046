// The configuration file on this platform: an exclusive, create-if-missing open for
// reading, and a buffered reader that hands the file out one text line at a time.
#pragma once

#include <cstddef>
#include <cstdint>

enum class ConfigOpenResult {
    kOpened,
    kSharingViolation,  // another opener holds the file; worth trying again
    kFailed,            // anything else; trying again will not help
    kMissing,           // only from OpenToCheck: there is no such file
};

// Members: platform/config_file.cpp.
class CConfigFile {
  public:
    static constexpr std::size_t kBufferSize = 4096;

    CConfigFile() = default;
    CConfigFile(const CConfigFile&) = delete;
    CConfigFile& operator=(const CConfigFile&) = delete;
    ~CConfigFile();

    // Opens a path on drive c: for reading, creating it empty when it is missing and
    // never truncating it, and holds it exclusively until Close. Exclusion is an
    // advisory whole-file lock (flock), which every opener of the file takes.
    ConfigOpenResult Open(const char* pszPath);
    // Opens a file path for reading as it is (nothing is created) and takes the
    // lock that Open takes, so that a check never reads a file that an editor
    // holding the lock has only half written: kSharingViolation while another
    // opener holds it.
    ConfigOpenResult OpenToCheck(const char* pszFilePath);
    bool IsOpen() const { return m_hFile >= 0; }
    void Close();

    // Reads the next line into pszLine without its line end (LF, or CR LF), cut to
    // nCapacity - 1 characters and NUL-terminated; the rest of a longer line is
    // skipped. False at the end of the file. A read error ends the file as well:
    // what was read before it stays read.
    bool ReadLine(char* pszLine, std::size_t nCapacity);
    // Whether the line last read was longer than it could hold.
    bool LastLineCut() const { return m_bLineCut; }

  private:
    bool FillBuffer();
    ConfigOpenResult Adopt(int hFile);
    ConfigOpenResult Lock();

    int m_hFile = -1;
    bool m_bAtEnd = false;
    bool m_bLineCut = false;
    std::size_t m_nPos = 0;
    std::size_t m_nEnd = 0;
    std::uint8_t m_buffer[kBufferSize] = {};
};
