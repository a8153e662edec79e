// The same entries compiled as C++, where a definition without the header's
// declarations would be exported mangled, if at all.
#include "exported_entries.c"
