/* Closes first (the greatest category-5 mask) and, in its Close, asks the
 * plugins for a last read: it waits a while for the answer and writes the
 * request's result and whether it was answered to "requester.txt". */
#define _POSIX_C_SOURCE 200809L

#include <dvrplugin.h>

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static PIEntry raise_event;

int Load(void* in, void* out)
{
    _PILoadOut* info = (_PILoadOut*)out;
    raise_event = ((_PILoadIn*)in)->eventEntry;
    info->id = 0xC0;
    info->eventMasks[5] = 0xFF;
    return 0;
}

int Close(void* in, void* out)
{
    const struct timespec interval = {0, 10000000};
    _EventParmsIn request;
    _EventParmsOut result;
    int waited;
    FILE* file;
    (void)in;
    (void)out;
    memset(&request, 0, sizeof request);
    memset(&result, 0, sizeof result);
    request.size = sizeof request;
    request.version = 1;
    request.data = "flush";
    request.length = 5;
    request.flags = EVF_CATEGORY_3;
    request.eventId = 0x9;
    request.request = 0x99;
    result.size = sizeof result;
    result.version = 1;
    raise_event(&request, &result);
    for (waited = 0; waited < 500 && access("answered.txt", F_OK) != 0; ++waited)
        nanosleep(&interval, NULL);
    file = fopen("requester.txt", "w");
    if (file) {
        fprintf(file, "result %d answered %d\n", result.result, access("answered.txt", F_OK) == 0);
        fclose(file);
    }
    return 0;
}
