// A plugin whose Write lets an exception out, which no entry may.
#include <dvrplugin_helpers.h>

#include <stdexcept>

PI_ENTRY(Load)
{
    auto* self = static_cast<_PILoadOut*>(out);
    static_cast<void>(in);
    self->id = 0x5E0002;
    self->eventMasks[3] = PI_QUEUED_FORM(0x2000300ULL);
    self->acceptsWrite = 1;
    return 0;
}

PI_ENTRY(Write)
{
    static_cast<void>(in);
    static_cast<void>(out);
    throw std::runtime_error("no room for the frame");
}
