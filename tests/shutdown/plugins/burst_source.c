/* Raises a burst of events in its Open, while the service is still starting,
 * and at its Unload writes how many the core accepted to "burst.txt". */
#include <dvrplugin.h>

#include <stdio.h>
#include <string.h>

#define BURST 200

static PIEntry raise_event;
static int accepted;

int Load(void* in, void* out)
{
    raise_event = ((_PILoadIn*)in)->eventEntry;
    ((_PILoadOut*)out)->id = 0xB0;
    return 0;
}

int Open(void* in, void* out)
{
    int n;
    (void)in;
    (void)out;
    for (n = 0; n < BURST; ++n) {
        _EventParmsIn event;
        _EventParmsOut result;
        memset(&event, 0, sizeof event);
        memset(&result, 0, sizeof result);
        event.size = sizeof event;
        event.version = 1;
        event.length = sizeof n;
        event.data = &n;
        event.source = 0xB0;
        event.flags = EVF_CATEGORY_1;
        event.eventId = 0x7;
        result.size = sizeof result;
        result.version = 1;
        raise_event(&event, &result);
        if (result.result == EVR_OK)
            ++accepted;
    }
    return 0;
}

int Unload(void* in, void* out)
{
    FILE* file = fopen("burst.txt", "w");
    (void)in;
    (void)out;
    if (file) {
        fprintf(file, "%d\n", accepted);
        fclose(file);
    }
    return 0;
}
