/* The exports of libzarvo_sck, the screen-capture bridge library. The
 * application does not link it: it loads the library at run time and looks up
 * zarvo_sck_start by name. */
#ifndef ZARVO_SCK_ZARVO_SCK_H
#define ZARVO_SCK_ZARVO_SCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts capturing the first display at width x height, at most fps frames per
 * second, and writes every frame as NV12 (even sizes: width and height with the
 * lowest bit cleared) to fd. Blocks until the capture runs (0) or failed (1).
 * On 0 the descriptor belongs to the library; on 1 it is still the caller's. */
int32_t zarvo_sck_start(int32_t width, int32_t height, int32_t fps, int32_t fd);

/* Forgets the running capture and stops it in the background; returns at once. */
void zarvo_sck_stop(void);

typedef int32_t (*zarvo_sck_start_fn)(int32_t width, int32_t height, int32_t fps, int32_t fd);
typedef void (*zarvo_sck_stop_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
