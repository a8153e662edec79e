/* The smallest plugin the service accepts: it describes itself in Load and
 * takes nothing. Built outside the tree against the installed kit. */
#include <dvrplugin.h>

__attribute__((visibility("default"))) int Load(void* in, void* out)
{
    (void)in;
    ((_PILoadOut*)out)->id = 0x7E57ULL;
    return 0;
}

__attribute__((visibility("default"))) int Unload(void* in, void* out)
{
    (void)in;
    (void)out;
    return 0;
}
