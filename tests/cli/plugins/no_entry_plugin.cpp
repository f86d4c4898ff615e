// A shared library that is not a plug-in: it has no registration point.
extern "C" __attribute__((visibility("default"))) int zv_test_unrelated() { return 1; }
