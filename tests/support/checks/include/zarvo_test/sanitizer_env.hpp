#pragma once
// The sanitizer settings of this process's environment, for a test that
// starts a child with an environment of its own making.
//
//   env.insert(env.end(), ...zarvo_test::sanitizer_env());
//
// In the sanitizer build the programs a test starts are instrumented too; a
// child that got none of these variables would check for leaks without the
// suppressions of the third-party allocations and report without function
// names. Outside that build the variables are unset and the list is empty.
#include <cstdlib>
#include <string>
#include <vector>

namespace zarvo_test {

inline std::vector<std::string> sanitizer_env() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH",
                           "UBSAN_SYMBOLIZER_PATH"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace zarvo_test
