// A host library that is no recompiled module: it lacks QelModule_Register.

extern "C" __attribute__((visibility("default"))) int QelTestModule_Answer() { return 7; }
