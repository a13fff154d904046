// The small class library the module is built on: the root object class, the
// exception base, message texts, the module's string table and the thread's last
// error number. Strings, maps and byte arrays are the standard library's.
#pragma once

#include <cstdint>
#include <memory>

class CObject {
  public:
    virtual ~CObject() = default;

  protected:
    CObject() = default;
};

// Exceptions are thrown as pointers to heap objects; the catcher owns the object
// and disposes of it with Delete(). Members: platform/class_library.cpp.
class CException : public CObject {
  public:
    // Writes a description of the failure into buffer (at most capacity - 1
    // characters and a NUL). The base knows no description.
    virtual bool FormatErrorText(char* buffer, std::uint32_t capacity,
                                 std::uint32_t* helpContext = nullptr);
    void Delete();
};

// Owns a caught exception and deletes it on every way out of the catch block,
// also when what the block does throws.
struct CExceptionDelete {
    void operator()(CException* pException) const noexcept { pException->Delete(); }
};
template <class T = CException>
using CCaughtException = std::unique_ptr<T, CExceptionDelete>;

// Message texts of the error pages. 62162 takes a status code (%d), 62163 and
// 62168 take one text (%s), 62164 to 62167 take none.
inline constexpr unsigned MSG_HTTP_STATUS = 62162;
inline constexpr unsigned MSG_BAD_REQUEST = 62163;
inline constexpr unsigned MSG_UNAUTHORIZED = 62164;
inline constexpr unsigned MSG_FORBIDDEN = 62165;
inline constexpr unsigned MSG_NOT_FOUND = 62166;
inline constexpr unsigned MSG_SERVER_ERROR = 62167;
inline constexpr unsigned MSG_NOT_IMPLEMENTED = 62168;
// The title format of error pages; the module's string table holds no such entry.
inline constexpr unsigned MSG_ERROR_TITLE = 62161;
// The module's string table entry holding the extension's description.
inline constexpr unsigned IDS_EXTENSION_DESC = 102;

// Copies the class library's message text into buffer (cut to capacity - 1 and
// NUL-terminated) and returns its length, 0 when there is no such text.
int LoadMessageText(unsigned id, char* buffer, int capacity);

// Copies the module's string table entry into buffer, as LoadMessageText.
int LoadModuleString(unsigned id, char* buffer, int capacity);

// The calling thread's last error number. On this platform it is errno, which the
// host's callbacks and the socket layer both set.
int GetLastError();
void SetLastError(int error);
