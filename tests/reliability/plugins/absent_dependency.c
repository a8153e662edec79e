/* A library that a plugin needs but that is never installed beside it. */
__attribute__((visibility("default"))) int dvr_absent_dependency(void) { return 0; }
