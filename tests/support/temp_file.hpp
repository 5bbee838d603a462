// TempFile: a file of the test's own under the test's temporary directory, with a name no other
// process (another test binary, another run of this one) and no other TempFile can have. It is
// created empty and removed when the object goes.
//
//     korb_test::TempFile body("big_body");
//     std::ofstream(body.path(), std::ios::binary) << data;
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korb_test {

class TempFile {
  public:
    explicit TempFile(const std::string& stem) {
        std::string pattern = ::testing::TempDir() + stem + ".XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            ADD_FAILURE() << "mkstemp " << pattern << ": " << std::strerror(errno);
            return;
        }
        ::close(fd);
        path_ = name.data();
    }
    ~TempFile() {
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace korb_test
