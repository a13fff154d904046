/*
 * Gives fuzz targets a private directory as their drive and turns a broken property or a gtest
 * failure into a crash. The first call of FuzzDrive makes the directory and sets the environment
 * variable that names it; the file helpers go through FuzzDrive, so no separate setup call is
 * needed. Failures end in FuzzFail, which does not return.
 */
#include "fuzz_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/drive_c.h"

namespace {

class CTrapOnFailure : public testing::EmptyTestEventListener {
  public:
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (result.failed()) {
            std::fprintf(stderr, "test host failure: %s\n", result.message());
            FuzzFail("the test host reported a failure");
        }
    }
};

void RemoveDrive() {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing inside an exit handler.
    std::filesystem::remove_all(FuzzDrive(), error);
}

}  // namespace

const std::string& FuzzDrive() {
    static const std::string strDrive = [] {
        std::string strTemplate =
            (std::filesystem::temp_directory_path() / "vexu-fuzz-drive-XXXXXX").string();
        // mkdtemp replaces the X characters in strTemplate itself, so the string afterwards holds
        // the real path.
        if (::mkdtemp(strTemplate.data()) == nullptr) {
            FuzzFail("mkdtemp failed");
        }
        ::setenv(kDriveEnvironmentVariable, strTemplate.c_str(), 1);
        return strTemplate;
    }();
    // Registered after strDrive is built, so at exit RemoveDrive runs before that string is
    // destroyed.
    static const bool bCleanupRegistered = std::atexit(RemoveDrive) == 0;
    (void)bCleanupRegistered;
    return strDrive;
}

void WriteDriveFile(const std::string& strName, const void* pData, std::size_t nSize) {
    std::ofstream out(std::filesystem::path(FuzzDrive()) / strName,
                      std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(pData), static_cast<std::streamsize>(nSize));
    if (!out.good()) {
        FuzzFail("could not write a file of the drive");
    }
}

void WriteDriveFile(const std::string& strName, const std::string& strContent) {
    WriteDriveFile(strName, strContent.data(), strContent.size());
}

void TrimBusyLog() {
    static unsigned nCalls = 0;
    if (++nCalls % 4096 == 0) {
        ::unlink((std::filesystem::path(FuzzDrive()) / "Busy.log").c_str());
    }
}

void TrapOnTestFailure() {
    // gtest owns its listeners.
    testing::UnitTest::GetInstance()->listeners().Append(new CTrapOnFailure);
}

void FuzzFail(const char* pszWhat) {
    std::fprintf(stderr, "fuzz property broken: %s\n", pszWhat);
    std::fflush(stderr);
    // A trap skips the atexit handlers, so the drive directory stays behind after a failure.
    __builtin_trap();
}
