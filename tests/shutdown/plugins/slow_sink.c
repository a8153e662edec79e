/* Takes the burst's events slowly, and at its Unload writes how many reached
 * it to "sink.txt". */
#define _POSIX_C_SOURCE 200809L

#include <dvrplugin.h>

#include <stdio.h>
#include <time.h>

static int delivered;

int Load(void* in, void* out)
{
    _PILoadOut* info = (_PILoadOut*)out;
    (void)in;
    info->id = 0xB1;
    info->eventMasks[1] = PI_QUEUED_FORM(0x7);
    info->acceptsWrite = 1;
    return 0;
}

int Write(void* in, void* out)
{
    const struct timespec interval = {0, 2000000};
    (void)out;
    if (((_PIWriteIn*)in)->eventId == 0x7) {
        nanosleep(&interval, NULL);
        ++delivered;
    }
    return 0;
}

int Unload(void* in, void* out)
{
    FILE* file = fopen("sink.txt", "w");
    (void)in;
    (void)out;
    if (file) {
        fprintf(file, "%d\n", delivered);
        fclose(file);
    }
    return 0;
}
