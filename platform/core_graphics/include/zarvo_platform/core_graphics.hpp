#pragma once
// Stand-in for the screen-recording permission calls: on this platform any
// process may read the screen, so the permission is always there.

namespace zarvo_platform::core_graphics {

// Whether this process may record the screen, without asking.
inline bool preflight_screen_capture_access() { return true; }

// Asks the user for the permission when it is missing; whether it is there.
inline bool request_screen_capture_access() { return true; }

}  // namespace zarvo_platform::core_graphics
