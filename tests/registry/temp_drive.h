// A temporary directory that stands for drive c: while it lives: it is named by
// VEXU_DRIVE_C and removed, with everything in it, at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

// Gives a test a directory of its own and points VEXU_DRIVE_C at it, then puts the earlier value
// back. The constructor makes the directory before it changes the environment, and the read and
// write helpers resolve names below it. The variable belongs to the whole process, so nested
// objects must end in reverse order of creation.
class TempDrive {
  public:
    TempDrive() {
        std::string strTemplate =
            (std::filesystem::temp_directory_path() / "vexu-drive-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so strTemplate holds the real name
        // only after this call.
        if (::mkdtemp(strTemplate.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        m_path = strTemplate;
        if (const char* pszOld = std::getenv("VEXU_DRIVE_C")) {
            m_strOldDrive = pszOld;
        }
        ::setenv("VEXU_DRIVE_C", m_path.c_str(), 1);
    }
    TempDrive(const TempDrive&) = delete;
    TempDrive& operator=(const TempDrive&) = delete;
    ~TempDrive() {
        if (m_strOldDrive) {
            ::setenv("VEXU_DRIVE_C", m_strOldDrive->c_str(), 1);
        } else {
            ::unsetenv("VEXU_DRIVE_C");
        }
        // With an error_code, a failed removal is not thrown out of the destructor.
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path ConfigPath() const { return m_path / "vexu.ini"; }

    void WriteConfig(const std::string& strContent) const { WriteFile("vexu.ini", strContent); }

    void WriteFile(const std::string& strName, const std::string& strContent) const {
        std::ofstream out(m_path / strName, std::ios::binary | std::ios::trunc);
        out << strContent;
        ASSERT_TRUE(out.good()) << "could not write " << strName;
    }

    std::string ReadFile(const std::string& strName) const {
        std::ifstream in(m_path / strName, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::filesystem::path m_path;
    // Empty when the variable was unset, which differs from set to "".
    std::optional<std::string> m_strOldDrive;
};
