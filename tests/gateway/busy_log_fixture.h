// A scratch directory for busy log files, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <stdlib.h>

// Gives each test a new directory of its own and the path of a Busy.log in it, which does not
// exist until something writes it.
class BusyLogDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in this buffer with the name it made, so the string must
        // be writable and is read back afterwards.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vexu-busy-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_directory = pattern;
        m_strPath = (m_directory / "Busy.log").string();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
    }

    void WriteLog(const std::string& content) const {
        // Binary mode keeps newlines and NUL bytes as given.
        std::ofstream out(m_strPath, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    std::string ReadLog() const {
        std::ifstream in(m_strPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path m_directory;
    std::string m_strPath;
};
