/* A plugin that notes each process loading it, as a line "<file name> <pid>"
 * in "trials.log" in the working directory, while the loader runs its
 * constructor. Built three ways: as it is, a good plugin; with
 * WITNESS_CRASHES its constructor crashes; with WITNESS_HANGS it never
 * returns. */
#define _GNU_SOURCE
#include <dvrplugin.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Any object of this library tells the loader which file it came from. */
static const char g_inThisLibrary = 0;

static const char* OwnName(void)
{
    Dl_info info;
    const char* slash;
    if (!dladdr(&g_inThisLibrary, &info) || !info.dli_fname)
        return "?";
    slash = strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

__attribute__((constructor)) static void NoteLoad(void)
{
    char line[512];
    const int length = snprintf(line, sizeof line, "%s %ld\n", OwnName(), (long)getpid());
    const int fd = open("trials.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, (size_t)length) != length) {
            /* the test will miss the line */
        }
        close(fd);
    }
#if defined(WITNESS_CRASHES)
    *(volatile int*)0 = 1;
#elif defined(WITNESS_HANGS)
    for (;;)
        pause();
#endif
}

/* Copies under other names load as plugins of their own: the identifier
 * comes from the file name. */
__attribute__((visibility("default"))) int Load(void* in, void* out)
{
    _PILoadOut* self = (_PILoadOut*)out;
    const char* name = OwnName();
    uint64_t hash = 5381;
    (void)in;
    while (*name)
        hash = hash * 33 + (unsigned char)*name++;
    self->id = 0x100000 + (hash & 0xFFFFF);
    return 0;
}
