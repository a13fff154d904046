#include "platform/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/drive_c.h"

CConfigFile::~CConfigFile() {
    Close();
}

ConfigOpenResult CConfigFile::Open(const char* pszPath) {
    Close();
    std::string strPath;
    if (!MapDrivePath(pszPath, strPath)) {
        return ConfigOpenResult::kFailed;
    }

    // O_NONBLOCK keeps a FIFO in the file's place from stalling the open; it has no
    // effect on a regular file, the only kind accepted below.
    int hFile;
    do {
        hFile =
            ::open(strPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    } while (hFile < 0 && errno == EINTR);
    if (hFile < 0 || Adopt(hFile) != ConfigOpenResult::kOpened) {
        return ConfigOpenResult::kFailed;
    }
    return Lock();
}

ConfigOpenResult CConfigFile::OpenToCheck(const char* pszFilePath) {
    Close();
    int hFile;
    do {
        hFile = ::open(pszFilePath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (hFile < 0 && errno == EINTR);
    if (hFile < 0) {
        return errno == ENOENT ? ConfigOpenResult::kMissing : ConfigOpenResult::kFailed;
    }
    ConfigOpenResult result = Adopt(hFile);
    return result == ConfigOpenResult::kOpened ? Lock() : result;
}

ConfigOpenResult CConfigFile::Lock() {
    int nResult;
    do {
        nResult = ::flock(m_hFile, LOCK_EX | LOCK_NB);
    } while (nResult != 0 && errno == EINTR);
    if (nResult != 0) {
        bool bHeld = errno == EWOULDBLOCK;
        int nError = errno;
        Close();
        errno = nError;
        return bHeld ? ConfigOpenResult::kSharingViolation : ConfigOpenResult::kFailed;
    }
    return ConfigOpenResult::kOpened;
}

// Takes an opened descriptor if it is a regular file: a directory opens read-only
// without complaint. After a refusal, errno says nothing about the file.
ConfigOpenResult CConfigFile::Adopt(int hFile) {
    struct stat status {};
    if (::fstat(hFile, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(hFile);
        return ConfigOpenResult::kFailed;
    }
    m_hFile = hFile;
    m_bAtEnd = false;
    m_nPos = 0;
    m_nEnd = 0;
    return ConfigOpenResult::kOpened;
}

void CConfigFile::Close() {
    if (m_hFile >= 0) {
        // Closing the last descriptor of the open file also releases the lock.
        ::close(m_hFile);
        m_hFile = -1;
    }
    m_bAtEnd = true;
    m_nPos = 0;
    m_nEnd = 0;
}

bool CConfigFile::FillBuffer() {
    if (m_bAtEnd || m_hFile < 0) {
        return false;
    }
    ssize_t nRead;
    do {
        nRead = ::read(m_hFile, m_buffer, sizeof m_buffer);
    } while (nRead < 0 && errno == EINTR);
    if (nRead <= 0) {
        m_bAtEnd = true;
        return false;
    }
    m_nPos = 0;
    m_nEnd = static_cast<std::size_t>(nRead);
    return true;
}

bool CConfigFile::ReadLine(char* pszLine, std::size_t nCapacity) {
    if (nCapacity == 0) {
        return false;
    }
    std::size_t nLength = 0;
    bool bAnyByte = false;
    m_bLineCut = false;
    // A CR is held back until the next byte shows whether it ends the line.
    bool bPendingCR = false;
    auto store = [&](char ch) {
        if (nLength + 1 < nCapacity) {
            pszLine[nLength++] = ch;
        } else {
            m_bLineCut = true;
        }
    };

    for (;;) {
        if (m_nPos == m_nEnd && !FillBuffer()) {
            break;
        }
        char ch = static_cast<char>(m_buffer[m_nPos++]);
        bAnyByte = true;
        if (ch == '\n') {
            pszLine[nLength] = '\0';
            return true;
        }
        if (bPendingCR) {
            store('\r');
            bPendingCR = false;
        }
        if (ch == '\r') {
            bPendingCR = true;
        } else {
            store(ch);
        }
    }

    // The last line may lack its LF; a CR there is an ordinary character.
    if (bPendingCR) {
        store('\r');
    }
    pszLine[nLength] = '\0';
    return bAnyByte;
}
