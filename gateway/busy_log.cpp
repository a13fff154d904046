#include "gateway/busy_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/drive_c.h"

namespace {

// The log is read in pieces of this many characters (a 50-byte line buffer).
constexpr off_t kPieceLength = 49;
// How much of the file one backward read brings in.
constexpr off_t kWindowLength = 64 * 1024;

// Threads of the module queue here; the file lock then keeps processes apart.
std::mutex g_busyLogMutex;

class CFileHandle {
  public:
    explicit CFileHandle(int hFile) : m_hFile(hFile) {}
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    ~CFileHandle() {
        if (m_hFile >= 0) {
            ::close(m_hFile);  // also releases the file lock
        }
    }
    int m_hFile;
};

bool IsScanSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// A window on the file that moves towards its start.
class CBackwardReader {
  public:
    explicit CBackwardReader(int hFile) : m_hFile(hFile) {}

    // The bytes [nBegin, nEnd), at most one window long; null when the read fails.
    const char* Range(off_t nBegin, off_t nEnd) {
        if (nBegin < m_nStart || nEnd > m_nStart + static_cast<off_t>(m_data.size())) {
            if (!Load(nEnd)) {
                return nullptr;
            }
        }
        return m_data.data() + (nBegin - m_nStart);
    }

    // The offset of the last newline before nEnd; -1 when there is none, -2 when a
    // read fails.
    off_t LastNewlineBefore(off_t nEnd) {
        off_t nPos = nEnd;
        while (nPos > 0) {
            const char* pData = Range(nPos - 1, nPos);
            if (pData == nullptr) {
                return -2;
            }
            const char* pBegin = m_data.data();
            const char* pEnd = pBegin + (nPos - m_nStart);
            auto it = std::find(std::make_reverse_iterator(pEnd),
                                std::make_reverse_iterator(pBegin), '\n');
            if (it != std::make_reverse_iterator(pBegin)) {
                return m_nStart + (it.base() - 1 - pBegin);
            }
            nPos = m_nStart;
        }
        return -1;
    }

  private:
    // Brings in the window that ends at nEnd.
    bool Load(off_t nEnd) {
        off_t nStart = std::max<off_t>(0, nEnd - kWindowLength);
        m_data.resize(static_cast<std::size_t>(nEnd - nStart));
        std::size_t nDone = 0;
        while (nDone < m_data.size()) {
            ssize_t nRead = ::pread(m_hFile, m_data.data() + nDone, m_data.size() - nDone,
                                    nStart + static_cast<off_t>(nDone));
            if (nRead < 0 && errno == EINTR) {
                continue;
            }
            if (nRead <= 0) {
                m_data.clear();
                m_nStart = 0;
                return false;
            }
            nDone += static_cast<std::size_t>(nRead);
        }
        m_nStart = nStart;
        return true;
    }

    int m_hFile;
    off_t m_nStart = 0;
    std::vector<char> m_data;
};

// Pauses between the tries of an open that found no descriptor free.
constexpr int kOpenPausesMs[] = {1, 2, 4, 8, 16};

int OpenLog(const std::string& strPath) {
    for (std::size_t nTry = 0;; ++nTry) {
        const int hFile = ::open(strPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        const bool bShortage = hFile < 0 && (errno == EMFILE || errno == ENFILE);
        if (!bShortage || nTry == std::size(kOpenPausesMs)) {
            return hFile;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kOpenPausesMs[nTry]));
    }
}

// 0, or the error number of the write that failed; a part written is taken back,
// so that the next line does not run into it.
int WriteWhole(int hFile, const char* pData, std::size_t nCount) {
    struct stat info {};
    const off_t nBefore = ::fstat(hFile, &info) == 0 ? info.st_size : -1;
    std::size_t nDone = 0;
    while (nDone < nCount) {
        ssize_t nWritten = ::write(hFile, pData + nDone, nCount - nDone);
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            const int nError = nWritten < 0 ? errno : EIO;
            if (nDone > 0 && nBefore >= 0) {
                while (::ftruncate(hFile, nBefore) != 0 && errno == EINTR) {
                }
            }
            return nError;
        }
        nDone += static_cast<std::size_t>(nWritten);
    }
    return 0;
}

}  // namespace

bool ParseBusyNumber(const char* pPiece, std::size_t nLength, std::int32_t* pnNumber) {
    std::size_t i = 0;
    while (i < nLength && IsScanSpace(pPiece[i])) {
        ++i;
    }
    bool bNegative = false;
    if (i < nLength && (pPiece[i] == '+' || pPiece[i] == '-')) {
        bNegative = pPiece[i] == '-';
        ++i;
    }
    if (i >= nLength || pPiece[i] < '0' || pPiece[i] > '9') {
        return false;
    }
    // The C library converts through long, which saturates, and then keeps the low
    // 32 bits; do the same so that a hand-edited huge number gives the same result.
    unsigned long long nMagnitude = 0;
    bool bOverflow = false;
    for (; i < nLength && pPiece[i] >= '0' && pPiece[i] <= '9'; ++i) {
        if (nMagnitude > (static_cast<unsigned long long>(LLONG_MAX) + 1) / 10) {
            bOverflow = true;
        } else {
            nMagnitude = nMagnitude * 10 + static_cast<unsigned>(pPiece[i] - '0');
        }
    }
    long long nValue;
    if (bNegative) {
        bool bFits = !bOverflow && nMagnitude <= static_cast<unsigned long long>(LLONG_MAX) + 1;
        nValue = bFits ? static_cast<long long>(0ULL - nMagnitude) : LLONG_MIN;
    } else {
        bool bFits = !bOverflow && nMagnitude <= static_cast<unsigned long long>(LLONG_MAX);
        nValue = bFits ? static_cast<long long>(nMagnitude) : LLONG_MAX;
    }
    *pnNumber = static_cast<std::int32_t>(static_cast<std::uint32_t>(nValue));
    return true;
}

std::int32_t FindLastBusyNumber(int hFile) {
    struct stat info {};
    if (::fstat(hFile, &info) != 0) {
        return 0;
    }
    CBackwardReader reader(hFile);
    off_t nEnd = info.st_size;
    // Line by line from the last; within a line the pieces start every 49 characters
    // from the line's start, so the line's start must be known first.
    while (nEnd > 0) {
        off_t nNewline = reader.LastNewlineBefore(nEnd - 1);
        if (nNewline == -2) {
            return 0;
        }
        off_t nLineStart = nNewline + 1;
        for (off_t k = (nEnd - nLineStart - 1) / kPieceLength; k >= 0; --k) {
            off_t nBegin = nLineStart + k * kPieceLength;
            off_t nPieceEnd = std::min(nBegin + kPieceLength, nEnd);
            const char* pPiece = reader.Range(nBegin, nPieceEnd);
            if (pPiece == nullptr) {
                return 0;
            }
            std::int32_t nNumber = 0;
            if (ParseBusyNumber(pPiece, static_cast<std::size_t>(nPieceEnd - nBegin), &nNumber)) {
                return nNumber;
            }
        }
        nEnd = nLineStart;
    }
    return 0;
}

bool AppendBusyLogAt(const std::string& strPath, std::int32_t* pnNumber, int* pnError) {
    // Opened before the queue, so that the tries for a descriptor hold no other thread.
    CFileHandle file(OpenLog(strPath));
    if (file.m_hFile < 0) {
        if (pnError != nullptr) {
            *pnError = errno;
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(g_busyLogMutex);
    // Without the lock (a file system that refuses it) the line is still written.
    while (::flock(file.m_hFile, LOCK_EX) != 0 && errno == EINTR) {
    }

    std::int32_t nNumber = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(FindLastBusyNumber(file.m_hFile)) + 1U);

    std::time_t tNow = std::time(nullptr);
    std::tm local{};
    char szTime[64] = "";
    if (::localtime_r(&tNow, &local) == nullptr || ::asctime_r(&local, szTime) == nullptr) {
        szTime[0] = '\0';
    }
    char szLine[50];
    int nLength = std::snprintf(szLine, sizeof szLine, "%-15d  %.19s\n", nNumber, szTime);
    const int nError = nLength > 0
                           ? WriteWhole(file.m_hFile, szLine,
                                        std::min<std::size_t>(static_cast<std::size_t>(nLength),
                                                              sizeof szLine - 1))
                           : EINVAL;
    if (nError != 0) {
        if (pnError != nullptr) {
            *pnError = nError;
        }
        return false;
    }
    if (pnNumber != nullptr) {
        *pnNumber = nNumber;
    }
    return true;
}

int AppendBusyLog() {
    std::string strPath;
    int nError = 0;
    if (MapDrivePath(kBusyLogPath, strPath) && !AppendBusyLogAt(strPath, nullptr, &nError)) {
        return nError;
    }
    return 0;
}
