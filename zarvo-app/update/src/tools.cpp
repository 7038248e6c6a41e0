/*
 * Chooses the external programs the updater runs: fixed system paths on macOS, and elsewhere
 * bsdtar plus tools under the ZARVO_UPDATER_TOOLS_DIR folder.
 */
#include "zarvo/update/tools.hpp"

namespace zarvo::update {

Tools Tools::platform() {
#if defined(__APPLE__)
  return Tools{"/usr/bin/tar", "/usr/bin/codesign", "/usr/bin/ditto", "/usr/bin/xattr", "/usr/bin/open", "/bin/sh"};
#else
  const std::filesystem::path dir = ZARVO_UPDATER_TOOLS_DIR;
  return Tools{"/usr/bin/bsdtar", dir / "codesign", dir / "ditto", dir / "xattr", dir / "open", "/bin/sh"};
#endif
}

}  // namespace zarvo::update
