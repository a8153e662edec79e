/*
 * What the example plugins agree on: their identifiers, the events they
 * exchange, and how they print. Plugins of a real system share such a header
 * among themselves; the core knows none of it. Entries are defined with
 * PI_ENTRY of dvrplugin_helpers.h, which exports them from C and C++ alike.
 */
#ifndef EXAMPLES_H
#define EXAMPLES_H

#include <dvrplugin_helpers.h>

#include <stdarg.h>
#include <stdio.h>

/* Plugin identifiers: each must differ from every other plugin's. */
#define CONSOLE_LOG_ID   0x10001ULL
#define CAMERA_ID        0x10002ULL
#define RECORDER_ID      0x10003ULL
#define PLAYER_ID        0x10004ULL
/* frame_counter.c, kept free of this header for the guide, uses 0x10005. */

/* Event identifiers: bits 0-23 are the type, bits 24-63 the class. */
#define VIDEO_FRAME_TYPE 0x100ULL
#define PLAYBACK_TYPE    0x200ULL
#define RECORDING_CLASS  0x4000000ULL /* class bit 26 */

/* A camera frame: category 0 with class bit 24 makes it a live stream event. */
#define CAMERA_FRAME_EVENT (EVENT_ID_LIVE_STREAM | VIDEO_FRAME_TYPE)
/* A read request for a recording, and the frames played back for it. */
#define PLAYBACK_EVENT (RECORDING_CLASS | PLAYBACK_TYPE)

/* Every frame starts with its number, a uint64_t, followed by picture bytes. */
#define FRAME_BYTES 4096

/* One whole line on standard output, written by one call so that the lines
 * of several threads do not mix, and flushed at once since the service's
 * output is often a pipe. */
static inline void __attribute__((format(printf, 1, 2))) Say(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    printf("%s\n", line);
    fflush(stdout);
}

#endif /* EXAMPLES_H */
