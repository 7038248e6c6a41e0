#pragma once
#include <pthread.h>

namespace zarvo::update {

// Names the calling thread (at most 15 characters show).
inline void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace zarvo::update
