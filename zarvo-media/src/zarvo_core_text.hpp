#pragma once
// The core library's text helpers (UTF-8 checks, quoting as debug texts
// show it); that header is internal to the core library, so it is reached
// through this one place.
#include "../../zarvo-core/src/text.hpp"
