// The service's version text, logged at start-up and written into the
// plugin status report.
#ifndef CORE_VERSION_H
#define CORE_VERSION_H

namespace zq {

// Four dot-separated decimals: major.minor.revision.build.
const char* GetVersion();

}

#endif
