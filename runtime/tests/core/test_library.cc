// A small shared library that the run-time library tests load by path.

extern "C" __attribute__((visibility("default"))) int qel_test_library_answer() { return 42; }
