#pragma once
// The host's display name, as the go-live sends it in the signaling hello.
#include <string>

namespace zarvo_core::user {

// USER if set and valid UTF-8 (empty included), else USERNAME likewise, else
// "host". Reads the environment each call.
std::string user_name();

}  // namespace zarvo_core::user
