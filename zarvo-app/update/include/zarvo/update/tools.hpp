#pragma once
// The platform tools the updater runs, in one table. The defaults are this
// platform's; tests put their own programs in.
#include <filesystem>

namespace zarvo::update {

struct Tools {
  std::filesystem::path tar;       // tar -xzf ARCHIVE -C DIR
  std::filesystem::path codesign;  // codesign -d -r- -- BUNDLE; codesign --verify -- BUNDLE
  std::filesystem::path ditto;     // ditto SRC DST
  std::filesystem::path xattr;     // xattr -d -r NAME PATH
  std::filesystem::path open;      // open BUNDLE
  std::filesystem::path sh;        // sh -c SCRIPT NAME ARG

  // macOS: /usr/bin/tar, /usr/bin/codesign, /usr/bin/ditto, /usr/bin/xattr,
  // /usr/bin/open, /bin/sh. Elsewhere: bsdtar, the stand-ins built with this
  // program (codesign, ditto, xattr, open) and /bin/sh.
  static Tools platform();
};

}  // namespace zarvo::update
