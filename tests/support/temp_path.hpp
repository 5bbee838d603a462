// Temporary paths of a test's own, under the test's temporary directory (GoogleTest's TempDir:
// "/tmp/" unless TEST_TMPDIR names another), each with a name that no other process (another
// test binary, another run of this one) and no other object can have:
//
//     korb_test::TempFile body("big_body");         // a file, created empty
//     std::ofstream(body.path(), std::ios::binary) << data;
//     korb_test::TempDir dir("korb_agent_test");    // a directory (0700), created empty
//     korb_test::KeyHome home("ssh-rsa AAAA... me@korb\n");   // a home holding a public key
//
// Each is removed (a directory with everything in it) when the object goes. A path that cannot
// be made fails the test and is left empty.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace korb_test {

namespace detail {

// The template "<TempDir><stem>.XXXXXX" as a writable, NUL-terminated buffer.
inline std::vector<char> temp_template(const std::string& stem) {
    const std::string pattern = ::testing::TempDir() + stem + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return name;
}

}  // namespace detail

class TempFile {
  public:
    explicit TempFile(const std::string& stem) {
        std::vector<char> name = detail::temp_template(stem);
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            ADD_FAILURE() << "mkstemp " << name.data() << ": " << std::strerror(errno);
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

class TempDir {
  public:
    explicit TempDir(const std::string& stem) {
        std::vector<char> name = detail::temp_template(stem);
        if (::mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << name.data() << ": " << std::strerror(errno);
            return;
        }
        path_ = name.data();
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // `name` inside the directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A home directory of the test's own in the place of the agent user's: the public key that a
// migration's remote log-in offers is read from `key_file()` in it.
class KeyHome {
  public:
    // A home holding `key` as the public key.
    explicit KeyHome(const std::string& key) : dir_("korb_key_home") { write_key(key); }

    const std::string& path() const { return dir_.path(); }
    std::string key_file() const { return dir_ / ".qz/keys/id_rsa.pub"; }
    // Replaces the key file's content.
    void write_key(const std::string& text) const {
        std::filesystem::create_directories(dir_ / ".qz/keys");
        std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << text;
    }

  private:
    TempDir dir_;
};

}  // namespace korb_test
