/*
 * Player: asks the recorder for its recording a few seconds after it opens,
 * counts what comes back, and cancels the request after a while.
 *
 * A read request is an event with source 0. The core hands it to every
 * plugin that serves reads and whose mask fits the identifier in its request
 * form, each on a thread of its own. The recorder answers with ordinary
 * events that carry the request's identifier; they reach the player through
 * Write because its category-1 mask fits their identifier in queued form.
 * To cancel, the player raises flags == EVF_CANCEL_READ with source 0 and
 * the request's identifier: the core refuses the recorder's next frame.
 *
 * Plain C99 with POSIX threads.
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, pthread_condattr_setclock */

#include "examples.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#define REQUEST_ID 1ULL          /* chosen by the requester; the core only compares it */
#define START_DELAY_SECONDS 2    /* let the recording grow a little first */
#define CANCEL_AFTER_FRAMES 100
#define CANCEL_AFTER_SECONDS 5

static PIEntry g_raise; /* the core's event entry, from Load */
static pthread_t g_thread;
static int g_started;

/* Shared by the player's thread, Write (on the core's event thread) and Close. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_stop; /* signalled by Close */
static int g_stopping;
static unsigned long g_frames;
static unsigned long g_bytes;
static uint64_t g_latest; /* number of the latest frame received */

static void Request(void)
{
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.source = 0; /* a read request */
    event.request = REQUEST_ID;
    event.flags = EVF_CATEGORY_1;
    event.eventId = PLAYBACK_EVENT;
    PIRaise(g_raise, &event);
}

/* Sleeps until `deadline` (monotonic clock); returns 1 when Close came first. */
static int SleepUntil(const struct timespec* deadline)
{
    int stopping;
    pthread_mutex_lock(&g_lock);
    while (!g_stopping && pthread_cond_timedwait(&g_stop, &g_lock, deadline) == 0) {
    }
    stopping = g_stopping;
    pthread_mutex_unlock(&g_lock);
    return stopping;
}

static void* Run(void* unused)
{
    struct timespec deadline;
    unsigned long frames = 0;
    int seconds;
    (void)unused;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += START_DELAY_SECONDS;
    if (SleepUntil(&deadline))
        return NULL;

    Request();
    Say("player: asked for the recording (request %llu)", REQUEST_ID);
    for (seconds = 1; seconds <= CANCEL_AFTER_SECONDS && frames < CANCEL_AFTER_FRAMES; ++seconds) {
        unsigned long bytes;
        unsigned long long latest;
        deadline.tv_sec += 1;
        if (SleepUntil(&deadline))
            return NULL; /* the service stops: the core refuses the recorder from now on */
        pthread_mutex_lock(&g_lock);
        frames = g_frames;
        bytes = g_bytes;
        latest = g_latest;
        pthread_mutex_unlock(&g_lock);
        Say("player: request %llu: %lu frames (%lu KiB) received, latest #%llu", REQUEST_ID, frames, bytes / 1024,
            latest);
    }
    PICancelRead(g_raise, REQUEST_ID);
    Say("player: cancelled request %llu after %lu frames", REQUEST_ID, frames);
    return NULL;
}

PI_ENTRY(Load)
{
    _PILoadOut* self = (_PILoadOut*)out;
    g_raise = ((_PILoadIn*)in)->eventEntry;
    self->id = PLAYER_ID;
    self->eventMasks[1] = PI_QUEUED_FORM(PLAYBACK_EVENT);
    self->acceptsWrite = 1;
    return 0;
}

PI_ENTRY(Open)
{
    pthread_condattr_t attributes;
    /* A timed wait on the monotonic clock is not fooled by clock changes. */
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&g_stop, &attributes);
    pthread_condattr_destroy(&attributes);
    g_stopping = 0;
    g_started = pthread_create(&g_thread, NULL, Run, NULL) == 0;
    return g_started ? 0 : 1;
}

PI_ENTRY(Write)
{
    const _PIWriteIn* event = (const _PIWriteIn*)in;
    uint64_t number = 0;
    if (event->request != REQUEST_ID || event->eventId != PLAYBACK_EVENT)
        return 0;
    if (event->data && event->length >= (int32_t)sizeof number)
        memcpy(&number, event->data, sizeof number);
    pthread_mutex_lock(&g_lock);
    ++g_frames;
    g_bytes += (unsigned long)event->length;
    g_latest = number;
    pthread_mutex_unlock(&g_lock);
    /* keep stays 0: the core frees the frame now, and the recorder may send
     * the next one. */
    return 0;
}

/* The thread must be gone before the library is: stop it here. */
PI_ENTRY(Close)
{
    pthread_mutex_lock(&g_lock);
    g_stopping = 1;
    pthread_cond_signal(&g_stop);
    pthread_mutex_unlock(&g_lock);
    if (g_started)
        pthread_join(g_thread, NULL);
    g_started = 0;
    pthread_cond_destroy(&g_stop);
    return 0;
}
