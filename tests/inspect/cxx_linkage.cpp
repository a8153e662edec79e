// A plugin whose author left out extern "C": its entries are exported under
// mangled names (Load as _Z4LoadPvS_), which the service never looks up.
__attribute__((visibility("default"))) int Load(void*, void*)
{
    return 0;
}

__attribute__((visibility("default"))) int Unload(void*, void*)
{
    return 0;
}
