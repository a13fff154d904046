// Command tables: one per extension class, rows naming a handler and the kinds of
// its arguments, linked to the table of the base class.
#pragma once

#include <cstdint>

class CCommandServer;
class CRequestContext;

// Argument kind codes. Only ARG_NONE and ARG_RAW are supported.
inline constexpr char ARG_U16 = 0x01;
inline constexpr char ARG_I32 = 0x02;
inline constexpr char ARG_F32 = 0x03;
inline constexpr char ARG_F64 = 0x04;
inline constexpr char ARG_TEXT = 0x05;
inline constexpr char ARG_NONE = 0x06;
inline constexpr char ARG_RAW = 0x07;

inline constexpr char kArgsNone[] = {ARG_NONE, 0};
inline constexpr char kArgsRaw[] = {ARG_RAW, 0};

// Dispatch results.
inline constexpr int DISPATCH_OK = 0;
inline constexpr int DISPATCH_BAD_PARAM_COUNT = 2;
inline constexpr int DISPATCH_UNKNOWN_COMMAND = 3;
inline constexpr int DISPATCH_FAILED = 4;
inline constexpr int DISPATCH_NO_OUTPUT = 5;
inline constexpr int DISPATCH_QUOTE_ERROR = 6;
inline constexpr int DISPATCH_NO_PARAMS = 7;
inline constexpr int DISPATCH_BAD_PARAM = 8;

// Handlers are stored in one member-pointer type and called through the type their
// row's argument kinds give them.
using CommandHandler = void (CCommandServer::*)();
using NoneHandler = void (CCommandServer::*)(CRequestContext*);
using RawHandler = void (CCommandServer::*)(CRequestContext*, char*, std::uint32_t);

// Converts between the stored handler type and a calling shape. The conversion is
// exact both ways; only the row's kinds say which shape a handler has.
template <class To, class From>
To CastHandler(From pfn) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
    return reinterpret_cast<To>(pfn);
#pragma GCC diagnostic pop
}

struct CommandEntry {
    const char* pszName;
    CommandHandler pfnHandler;  // null: a parameter-description row
    const char* pszArgKinds;    // null only in the default row
    const void* pDescription;   // used only by parameter-description rows
};

struct CommandTable {
    std::uint32_t nCount;
    const CommandTable* pBase;
    const CommandEntry* pEntries;
};

// The table of CCommandServer and BuildArguments: frame/command_table.cpp.
// The table of CCommandServer itself: no rows and no base. The tables of derived
// classes link to it.
extern const CommandTable kCommandServerTable;

// The arguments a handler receives after the context, as BuildArguments made them.
struct CommandArguments {
    char chKind = 0;            // ARG_NONE or ARG_RAW: the handler's shape
    char* pszParams = nullptr;  // ARG_RAW: the parameter text
    std::uint32_t nCount = 0;   // ARG_RAW: the context's m_nReceived
};

// Builds the argument list for a row's kinds. Only a lone ARG_NONE or ARG_RAW is
// supported; typed kinds and misplaced ones give DISPATCH_BAD_PARAM.
int BuildArguments(const CRequestContext* pCtx, const char* pszKinds, char* pszParams,
                   CommandArguments* pArgs);

template <class T>
CommandEntry CommandNone(const char* pszName, void (T::*pfn)(CRequestContext*)) {
    return {pszName, CastHandler<CommandHandler>(static_cast<NoneHandler>(pfn)), kArgsNone,
            nullptr};
}

template <class T>
CommandEntry CommandRaw(const char* pszName,
                        void (T::*pfn)(CRequestContext*, char*, std::uint32_t)) {
    return {pszName, CastHandler<CommandHandler>(static_cast<RawHandler>(pfn)), kArgsRaw, nullptr};
}

// The default row: names the handler that serves requests naming no command; the
// handler is then called through its own row.
template <class T>
CommandEntry CommandDefault(const char* pszName,
                            void (T::*pfn)(CRequestContext*, char*, std::uint32_t)) {
    return {pszName, CastHandler<CommandHandler>(static_cast<RawHandler>(pfn)), nullptr, nullptr};
}
