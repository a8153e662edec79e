/* Gets details wrong in its Open: calls the event entry with records missing,
 * and raises a read request that names a length but carries no data. */
#include <dvrplugin.h>

#include <string.h>

static PIEntry raise_event;

int Load(void* in, void* out)
{
    raise_event = ((_PILoadIn*)in)->eventEntry;
    ((_PILoadOut*)out)->id = 0xD1;
    return 0;
}

int Open(void* in, void* out)
{
    _EventParmsIn request;
    _EventParmsOut result;
    (void)in;
    (void)out;
    memset(&request, 0, sizeof request);
    memset(&result, 0, sizeof result);
    request.size = sizeof request;
    request.version = 1;
    request.flags = EVF_CATEGORY_3;
    request.eventId = 0x9;
    request.request = 0x42;
    request.length = 4096;
    result.size = sizeof result;
    result.version = 1;
    raise_event(NULL, &result);
    raise_event(&request, NULL);
    raise_event(NULL, NULL);
    raise_event(&request, &result);
    return 0;
}
