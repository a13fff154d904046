// The web server's extension interface: the request block a host fills for each
// request, the version block, the callbacks a module calls back into the host, and
// the three entry points a module exports.
#pragma once

#include <cstdint>

using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using LPSTR = char*;
using LPBYTE = std::uint8_t*;
using LPVOID = void*;
using LPDWORD = DWORD*;
using HCONN = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline constexpr DWORD HSE_VERSION_MAJOR = 4;
inline constexpr DWORD HSE_VERSION_MINOR = 0;
inline constexpr DWORD HSE_VERSION = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
inline constexpr int HSE_MAX_EXT_DLL_NAME_LEN = 256;
inline constexpr int HSE_LOG_BUFFER_LEN = 80;

// Results of HttpExtensionProc.
inline constexpr DWORD HSE_STATUS_SUCCESS = 1;
inline constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
inline constexpr DWORD HSE_STATUS_PENDING = 3;
inline constexpr DWORD HSE_STATUS_ERROR = 4;

// ServerSupportFunction requests.
inline constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER = 3;
// Appends the NUL-terminated text at lpvBuffer to this request's entry in the
// host's logs (lpdwSize and lpdwDataType unused). Our hosts put it in the access
// log's last field and read the gateway's outcome from it; it never reaches the
// client. A number of our own, clear of the interface's reserved range.
inline constexpr DWORD HSE_REQ_APPEND_LOG_PARAMETER = 0x5600;
// Asks the host to hold room for this request's answer while the module builds
// it. *lpdwSize in: the bytes the answer's buffer takes in all (0 gives them all
// back); out: the bytes the host now holds for it, at least as many. A refusal is
// FALSE with ERROR_NOT_ENOUGH_MEMORY (no room among the host's answers now) or
// ERROR_INSUFFICIENT_BUFFER (more than the host sends for one answer). A host that
// does not offer it fails with ERROR_INVALID_PARAMETER; the answer then grows
// without asking. lpvBuffer and lpdwDataType are unused.
inline constexpr DWORD HSE_REQ_ANSWER_ROOM = 0x5610;
// Hands the host the block that holds the answer's body, in place of a
// WriteClient of those bytes: lpvBuffer points to an HSE_ANSWER_BLOCK. On TRUE the
// host owns the block: it sends the nLength bytes at nOffset after what was
// written before, and then lets the block go: back to its own store when it lent
// it, otherwise with munmap(pBlock, nBlockSize). The room held for the answer stays
// held until then. On FALSE the block stays the module's (a host without it fails
// with ERROR_INVALID_PARAMETER). lpdwSize and lpdwDataType are unused.
inline constexpr DWORD HSE_REQ_HAND_OVER_ANSWER = 0x5611;
// Lends the module a block of address space for one answer's buffer: the host
// fills pBlock and nBlockSize of the HSE_ANSWER_BLOCK at lpvBuffer. Only the pages
// written become memory, and the buffer grows in it without moving. The module
// hands it over with the body (HSE_REQ_HAND_OVER_ANSWER) or returns it with
// HSE_REQ_RETURN_ANSWER_BLOCK, within the request; the host takes back what is
// left when the call ends. FALSE: no block (ERROR_INVALID_PARAMETER from a host
// without them).
inline constexpr DWORD HSE_REQ_LEND_ANSWER_BLOCK = 0x5612;
// Returns a lent block unused for a body: lpvBuffer points to an HSE_ANSWER_BLOCK
// with pBlock and nUsed.
inline constexpr DWORD HSE_REQ_RETURN_ANSWER_BLOCK = 0x5613;
// Asks the host to do this request's socket waits: a host that runs many requests
// on one thread (an event loop) fills the HSE_SOCKET_WAIT at lpvBuffer and
// answers TRUE, and the module then waits through it instead of blocking its
// thread in poll. Any other host answers FALSE and the module waits itself. The
// offer holds for the one request only (lpdwSize and lpdwDataType unused).
inline constexpr DWORD HSE_REQ_SOCKET_WAIT = 0x5601;
// A place among the exchanges that one backend server may have at once, counted
// by the host for every copy of the module it serves, so that the exchanges of
// a copy being replaced still count. lpvBuffer: the server's name, NUL-terminated;
// *lpdwSize: the most exchanges at once. TRUE when the host keeps the count, and
// *lpdwDataType is then 1 when a place was taken, 0 when all are taken. A host
// that keeps none fails it (ERROR_INVALID_PARAMETER): the module counts its own.
inline constexpr DWORD HSE_REQ_TAKE_EXCHANGE_PLACE = 0x5620;
// Gives back a place taken above, within the same call; lpvBuffer: the name.
inline constexpr DWORD HSE_REQ_GIVE_EXCHANGE_PLACE = 0x5621;
// The request's exchange with the backend server named by the NUL-terminated
// text at lpvBuffer begins, and ends; our hosts count the exchanges running per
// server. Numbers of our own too; a host that knows neither fails them.
inline constexpr DWORD HSE_REQ_EXCHANGE_BEGIN = 0x5640;
inline constexpr DWORD HSE_REQ_EXCHANGE_END = 0x5641;

// WriteClient's dwReserved flag asking for an asynchronous write.
inline constexpr DWORD HSE_IO_ASYNC = 2;

// TerminateExtension's flag: the host unloads the module whatever it answers.
inline constexpr DWORD HSE_TERM_MUST_UNLOAD = 1;

// Last error numbers a host reports through errno (the thread's last error).
inline constexpr int ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr int ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_INVALID_INDEX = 1413;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAETIMEDOUT = 10060;

struct HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};

struct EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;            // size of this block
    DWORD dwVersion;         // interface version the host speaks
    HCONN ConnID;            // passed back to every callback
    DWORD dwHttpStatusCode;  // read and written by the module
    char lpszLogData[HSE_LOG_BUFFER_LEN];
    LPSTR lpszMethod;
    LPSTR lpszQueryString;  // modifiable; the empty text when there is none
    LPSTR lpszPathInfo;     // may be null
    LPSTR lpszPathTranslated;
    DWORD cbTotalBytes;  // declared body length
    DWORD cbAvailable;   // body bytes already read, at lpbData
    LPBYTE lpbData;
    LPSTR lpszContentType;

    BOOL(*GetServerVariable)
    (HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL (*WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
    BOOL (*ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL(*ServerSupportFunction)
    (HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize, LPDWORD lpdwDataType);
};

// An anonymous private mapping for an answer's buffer (HSE_REQ_HAND_OVER_ANSWER,
// HSE_REQ_LEND_ANSWER_BLOCK, HSE_REQ_RETURN_ANSWER_BLOCK). nUsed: how far from its
// start it may have been written.
struct HSE_ANSWER_BLOCK {
    void* pBlock;
    std::uint64_t nBlockSize;
    std::uint64_t nUsed;
    DWORD nOffset;
    DWORD nLength;
};

// A socket wait done by the host: waits until the descriptor has one of the
// poll events asked (POLLIN, POLLOUT) or nMilliseconds have passed (-1: no limit),
// and returns the events that came (as poll's revents), 0 at the time limit, or
// -1 with errno set. nEvents 0 tells the host that the descriptor is about to be
// closed (the host may keep it registered between waits), and returns 0. Call
// it only during the request it was offered for.
struct HSE_SOCKET_WAIT {
    int (*pfnWait)(void* pContext, int hSocket, short nEvents, int nMilliseconds);
    void* pContext;
};

#define VEXU_EXPORT extern "C" __attribute__((visibility("default")))

// The entry points, each forwarded to the module's one command server.
VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer);
VEXU_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);
VEXU_EXPORT BOOL TerminateExtension(DWORD dwFlags);

// Their types, for a host that looks them up with dlsym.
using PFN_GETEXTENSIONVERSION = BOOL (*)(HSE_VERSION_INFO*);
using PFN_HTTPEXTENSIONPROC = DWORD (*)(EXTENSION_CONTROL_BLOCK*);
using PFN_TERMINATEEXTENSION = BOOL (*)(DWORD);
