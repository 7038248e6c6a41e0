#pragma once
// A private temporary folder for one test, removed with everything in it when
// the object goes.
//
//   zarvo_test::TempDir dir("zarvo-media");
//   write(dir / "a.txt");
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zarvo_test {

class TempDir {
 public:
  // A new folder "<prefix>-XXXXXX" (mode 0700) in the system's temporary folder.
  explicit TempDir(const std::string& prefix = "zarvo-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace zarvo_test
