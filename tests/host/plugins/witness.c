/* Notes in "witness.txt" what the service did with it: the descriptor of the
 * first file it opened, the read requests it served, its Close and Unload. */
#define _POSIX_C_SOURCE 200809L

#include <dvrplugin.h>

#include <stdio.h>

static FILE* notes;

int Load(void* in, void* out)
{
    _PILoadOut* info = (_PILoadOut*)out;
    (void)in;
    info->id = 0xD0;
    info->eventMasks[3] = PI_REQUEST_FORM(0x9);
    info->acceptsRead = 1;
    return 0;
}

int Open(void* in, void* out)
{
    (void)in;
    (void)out;
    notes = fopen("witness.txt", "w");
    if (notes) {
        fprintf(notes, "opened fd %d\n", fileno(notes));
        fflush(notes);
    }
    return 0;
}

int Read(void* in, void* out)
{
    const _PIReadIn* request = (const _PIReadIn*)in;
    (void)out;
    if (request->request != 0 && notes) {
        fprintf(notes, "read 0x%llx length %d data %s\n", (unsigned long long)request->request, request->length,
                request->data ? "set" : "null");
        fflush(notes);
    }
    return 0;
}

int Close(void* in, void* out)
{
    (void)in;
    (void)out;
    if (notes) {
        fputs("closed\n", notes);
        fflush(notes);
    }
    return 0;
}

int Unload(void* in, void* out)
{
    (void)in;
    (void)out;
    if (notes) {
        fputs("unloaded\n", notes);
        fclose(notes);
        notes = NULL;
    }
    return 0;
}
