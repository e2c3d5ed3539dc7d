// A stand-in for the RenderDoc capture library: the entry point the runtime
// looks up, with counters the tests read back. Built as librenderdoc.so.

namespace {
int g_calls = 0;
int g_last_version = 0;
int g_result = 1;
// Stands for the API function table; only its address is handed out.
void* g_api_table[4] = {};
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int RENDERDOC_GetAPI(int version, void** out_api) {
  ++g_calls;
  g_last_version = version;
  if (g_result) {
    *out_api = g_api_table;
  }
  return g_result;
}

__attribute__((visibility("default"))) int fake_renderdoc_calls() { return g_calls; }
__attribute__((visibility("default"))) int fake_renderdoc_last_version() {
  return g_last_version;
}
__attribute__((visibility("default"))) void fake_renderdoc_set_result(int result) {
  g_result = result;
}

}  // extern "C"
