/*
 * Returns the first of USER and USERNAME that is set and valid UTF-8, or "host" when neither is.
 */
#include "zarvo_core/user.hpp"

#include <cstdlib>

#include "zarvo_core/text.hpp"

namespace zarvo_core::user {

std::string user_name() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && text::is_valid_utf8(value)) return value;
  }
  return "host";
}

}  // namespace zarvo_core::user
