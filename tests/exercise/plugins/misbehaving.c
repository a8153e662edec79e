/*
 * A plugin that takes part in everything the core offers, and keeps every
 * rule: it takes events through Write and keeps each buffer until the next
 * one (the last until Close), takes broadcasts and control events, serves
 * read requests as a paced provider until it is refused, and runs a worker
 * call that ends when Unload asks. Built once as it is, and once for each way
 * of breaking one rule (one BREAK_* definition each), for the checker to find.
 */
#define _POSIX_C_SOURCE 200809L

#include <dvrplugin_helpers.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define OWN_ID 0x5E0001ULL
#define WRITE_EVENT 0x2000300ULL /* class bit 25, type 0x300 */
#define READ_EVENT 0x2000400ULL
#define ANSWER_EVENT 0x2000500ULL

static PIEntry g_raise;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static void* g_kept;      /* the latest buffer kept */
static int g_unloading;   /* the worker call and Read calls end */
static int g_calls;       /* Read and worker calls running */
static int g_writes;

static void Sleep(long milliseconds)
{
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

static inline int Raise(uint64_t source, uint64_t flags, uint64_t eventId, uint64_t request)
{
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.source = source;
    event.flags = flags;
    event.eventId = eventId;
    event.request = request;
    return PIRaise(g_raise, &event);
}

static void Release(void* buffer)
{
    if (buffer)
        PIReleaseBuffer(g_raise, OWN_ID, buffer);
}

static void EnterCall(void)
{
    pthread_mutex_lock(&g_lock);
    ++g_calls;
    pthread_mutex_unlock(&g_lock);
}

static void LeaveCall(void)
{
    pthread_mutex_lock(&g_lock);
    --g_calls;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

#if defined(BREAK_EVENT_AFTER_CLOSE) || defined(BREAK_EVENT_AFTER_UNLOAD) || defined(BREAK_THREAD_AFTER_UNLOAD)
static pthread_t g_thread;

/* Raises one event a moment after it starts, or waits for good. */
static void* Late(void* forGood)
{
    if (forGood)
        for (;;)
            pause();
    Sleep(50);
    Raise(OWN_ID, EVF_CATEGORY_3, WRITE_EVENT, 0);
    return NULL;
}
#endif

PI_ENTRY(Load)
{
    _PILoadOut* self = (_PILoadOut*)out;
    g_raise = ((_PILoadIn*)in)->eventEntry;
    self->id = OWN_ID;
    self->eventMasks[3] = PI_QUEUED_FORM(WRITE_EVENT);
    self->acceptsWrite = 1;
#ifdef BREAK_MASK
    /* An identifier, not its queued form: bit 24 is of no use to Write, and
     * the plugin takes no read requests. */
    self->eventMasks[2] = 0x1000100;
#else
    self->eventMasks[4] = PI_REQUEST_FORM(READ_EVENT);
    self->acceptsRead = 1;
#endif
    self->wantsWorker = 1;
#ifdef BREAK_LOAD
    return 3;
#else
    return 0;
#endif
}

PI_ENTRY(Open)
{
    (void)in;
    (void)out;
#ifdef BREAK_RECORD
    {
        _EventParmsIn event;
        _EventParmsOut result = {sizeof result, 1, 0};
        memset(&event, 0, sizeof event);
        event.size = 200;
        event.version = 1;
        event.source = OWN_ID;
        event.flags = EVF_CATEGORY_3;
        event.eventId = WRITE_EVENT;
        g_raise(&event, &result);
    }
#endif
#ifdef BREAK_FLAGS
    Raise(0, EVF_CANCEL_READ | EVF_CATEGORY_1, 0x300, 5);
#endif
#ifdef BREAK_EVENT_ID
    Raise(OWN_ID, EVF_CATEGORY_3, 0, 0);
#endif
#ifdef BREAK_REQUEST_NUMBER
    Raise(0, EVF_CATEGORY_3, WRITE_EVENT, 0);
#endif
#ifdef BREAK_SOURCE
    Raise(OWN_ID + 1, EVF_CATEGORY_3, WRITE_EVENT, 0);
#endif
#ifdef BREAK_DESCRIPTOR
    open("/dev/null", O_RDONLY);
#endif
#ifdef BREAK_THREAD_AFTER_UNLOAD
    pthread_create(&g_thread, NULL, Late, &g_lock);
    pthread_detach(g_thread);
#endif
#ifdef BREAK_CRASH_IN_OPEN
    raise(SIGSEGV);
#endif
    return 0;
}

PI_ENTRY(Write)
{
    _PIWriteIn* event = (_PIWriteIn*)in;
    void* previous;
    int first;
    if (!event->data)
        return 0;
    pthread_mutex_lock(&g_lock);
    previous = g_kept;
    g_kept = event->data;
    first = g_writes++ == 0;
    pthread_mutex_unlock(&g_lock);
    ((_PIWriteOut*)out)->keep = 1;
#ifdef BREAK_KEEP
    previous = NULL;
#endif
    Release(previous);
#ifdef BREAK_RELEASE_TWICE
    Release(previous);
#endif
#ifdef BREAK_RELEASE_NOT_HELD
    PIReleaseBuffer(g_raise, OWN_ID, event);
#endif
#ifdef BREAK_RELEASE_SOURCE
    if (previous)
        PIReleaseBuffer(g_raise, OWN_ID + 1, previous);
#endif
#ifdef BREAK_SLOW
    if (first)
        Sleep(300);
#endif
#ifdef BREAK_HANG
    for (;;)
        pause();
#endif
#ifdef BREAK_CRASH
    raise(SIGSEGV);
#endif
    (void)first;
    return 0;
}

PI_ENTRY(IOCTL)
{
    const _PIIoctlIn* call = (const _PIIoctlIn*)in;
    (void)out;
    if (call->code != IOCTL_WORKER)
        return 0;
    EnterCall();
    pthread_mutex_lock(&g_lock);
#ifdef BREAK_WORKER
    for (;;)
        pthread_cond_wait(&g_changed, &g_lock);
#endif
    while (!g_unloading)
        pthread_cond_wait(&g_changed, &g_lock);
    pthread_mutex_unlock(&g_lock);
    LeaveCall();
    return 0;
}

/* A provider: answers until the core refuses, which a cancel brings. */
PI_ENTRY(Read)
{
    const _PIReadIn* call = (const _PIReadIn*)in;
    char answer[16] = "answer";
    (void)out;
    if (call->request == 0)
        return 0; /* the standing read: nothing to say unasked */
    EnterCall();
    for (;;) {
        _EventParmsIn event;
        memset(&event, 0, sizeof event);
        event.source = OWN_ID;
        event.request = call->request;
        event.flags = EVF_CATEGORY_3;
        event.eventId = ANSWER_EVENT;
        event.data = answer;
        event.length = sizeof answer;
        if (PIRaise(g_raise, &event) != EVR_OK)
            break;
        Sleep(10);
    }
    LeaveCall();
    return 0;
}

PI_ENTRY(Close)
{
    void* kept;
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    kept = g_kept;
    g_kept = NULL;
    pthread_mutex_unlock(&g_lock);
#ifdef BREAK_KEEP
    (void)kept;
#else
    Release(kept);
#endif
#ifdef BREAK_EVENT_AFTER_CLOSE
    pthread_create(&g_thread, NULL, Late, NULL);
#endif
    return 0;
}

PI_ENTRY(Unload)
{
    (void)in;
    (void)out;
#ifdef BREAK_EVENT_AFTER_CLOSE
    pthread_join(g_thread, NULL);
#endif
#ifdef BREAK_EVENT_AFTER_UNLOAD
    pthread_create(&g_thread, NULL, Late, NULL);
    pthread_detach(g_thread);
#endif
    pthread_mutex_lock(&g_lock);
    g_unloading = 1;
    pthread_cond_broadcast(&g_changed);
#ifndef BREAK_WORKER
    while (g_calls > 0)
        pthread_cond_wait(&g_changed, &g_lock);
#endif
    pthread_mutex_unlock(&g_lock);
    return 0;
}
