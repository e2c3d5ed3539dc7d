// A library named as the RenderDoc capture library that lacks its entry
// point. Built as librenderdoc.so in a folder of its own.

extern "C" __attribute__((visibility("default"))) int fake_renderdoc_marker() { return 1; }
