/* A plugin linked against a library the loader cannot find. */
#include <dvrplugin.h>

extern int dvr_absent_dependency(void);

__attribute__((visibility("default"))) int Load(void* in, void* out)
{
    (void)in;
    (void)out;
    return dvr_absent_dependency();
}
