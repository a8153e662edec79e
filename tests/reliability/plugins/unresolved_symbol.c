/* A plugin that calls a function no library defines: the loader, which
 * binds every symbol at once, must refuse it. */
#include <dvrplugin.h>

extern int dvr_function_nobody_defines(void);

__attribute__((visibility("default"))) int Load(void* in, void* out)
{
    (void)in;
    (void)out;
    return dvr_function_nobody_defines();
}
