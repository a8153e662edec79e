/*
 * Returns the service's version text from a static string literal.
 */
#include "core/version.h"

namespace zq {

const char* GetVersion()
{
    static const char* sVersion = "1.0.0.1";
    return sVersion;
}

}
