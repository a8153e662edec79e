/* Closes after the requester and answers its read request 0x99 by writing
 * the request's bytes to "answered.txt". */
#include <dvrplugin.h>

#include <stdio.h>

int Load(void* in, void* out)
{
    _PILoadOut* info = (_PILoadOut*)out;
    (void)in;
    info->id = 0xC1;
    info->eventMasks[3] = PI_REQUEST_FORM(0x9);
    info->acceptsRead = 1;
    return 0;
}

int Read(void* in, void* out)
{
    const _PIReadIn* request = (const _PIReadIn*)in;
    FILE* file;
    (void)out;
    if (request->request != 0x99)
        return 0;
    file = fopen("answered.txt.part", "w");
    if (file) {
        fwrite(request->data, 1, (size_t)request->length, file);
        fclose(file);
        rename("answered.txt.part", "answered.txt");
    }
    return 0;
}
