// A shared object for the embedded-module tests: one entry point whose
// answer shows that its own code ran.
extern "C" __attribute__((visibility("default"))) int qv_probe_entry(int x) { return x * 2 + 1; }
