/* Entries defined after dvrplugin_helpers.h, built with hidden visibility,
 * as C and as C++: each must come out exported under its own name. Built
 * with one of the definitions below, it must not build at all. */
#include <dvrplugin_helpers.h>

PI_ENTRY(Load)
{
    ((_PILoadOut*)out)->id = 0x7E57ULL;
    return 0;
}

/* A plain definition: the header's declaration gives it C linkage and
 * default visibility. */
int Open(void* in, void* out)
{
    (void)in;
    (void)out;
    return 0;
}

#ifdef MISSPELT_ENTRY
PI_ENTRY(Ioctl)
{
    return 0;
}
#endif

#ifdef WRONG_SIGNATURE
int Close(void* in)
{
    (void)in;
    return 0;
}
#endif
