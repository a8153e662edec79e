/* A plugin in plain C: takes every event it can and writes one line per
 * delivery to the file named by EVENT_LOG_FILE. Proves that the boundary
 * header is C99, and lets tests watch what reaches a plugin of the real
 * service. */
#include <dvrplugin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE* g_log;

static void WriteLine(const char* kind, unsigned code, const void* data, int32_t length)
{
    if (!g_log)
        return;
    fprintf(g_log, "%s %u ", kind, code);
    if (data && length > 0)
        fwrite(data, 1, (size_t)length, g_log);
    fputc('\n', g_log);
    fflush(g_log);
}

__attribute__((visibility("default"))) int Load(void* in, void* out)
{
    _PILoadOut* self = (_PILoadOut*)out;
    const char* path = getenv("EVENT_LOG_FILE");
    const char* id = getenv("EVENT_LOG_ID");
    int k;
    (void)in;
    g_log = path ? fopen(path, "a") : NULL;
    self->id = id ? strtoull(id, NULL, 0) : 0xC0DEULL;
    for (k = 0; k < PI_EVENT_MASKS; ++k)
        self->eventMasks[k] = ~0ULL;
    self->acceptsWrite = 1;
    return 0;
}

__attribute__((visibility("default"))) int Unload(void* in, void* out)
{
    (void)in;
    (void)out;
    if (g_log)
        fclose(g_log);
    g_log = NULL;
    return 0;
}

__attribute__((visibility("default"))) int Open(void* in, void* out)
{
    (void)in;
    (void)out;
    return 0;
}

__attribute__((visibility("default"))) int Close(void* in, void* out)
{
    (void)in;
    (void)out;
    return 0;
}

__attribute__((visibility("default"))) int Write(void* in, void* out)
{
    const _PIWriteIn* event = (const _PIWriteIn*)in;
    (void)out;
    WriteLine("write", (unsigned)event->flags, event->data, event->length);
    return 0;
}

__attribute__((visibility("default"))) int IOCTL(void* in, void* out)
{
    const _PIIoctlIn* call = (const _PIIoctlIn*)in;
    (void)out;
    WriteLine("ioctl", call->code, call->block.data, call->block.length);
    return 0;
}
