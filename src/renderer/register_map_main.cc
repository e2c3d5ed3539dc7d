// sorvane_register_map: writes the register map of one of the renderer's
// binding layouts, for the shader tables' build step.
//
// Usage: sorvane_register_map <layout> <output file>; layouts: "scene", "photo",
// "ssao".

#include <cstdio>
#include <cstring>
#include <fstream>

#include "renderer/binding_layouts.h"
#include "renderer/register_map.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sorvane_register_map <layout> <output file>\n");
    return 2;
  }
  qel::graphics::nrhi::BindingLayoutDesc desc;
  if (std::strcmp(argv[1], "scene") == 0) {
    desc = sorvane::native_scene::SceneBindingLayoutDesc();
  } else if (std::strcmp(argv[1], "photo") == 0) {
    desc = sorvane::native_scene::PhotoBindingLayoutDesc();
  } else if (std::strcmp(argv[1], "ssao") == 0) {
    desc = sorvane::native_scene::SsaoBindingLayoutDesc();
  } else if (std::strcmp(argv[1], "hdr") == 0) {
    desc = sorvane::native_scene::HdrBindingLayoutDesc();
  } else if (std::strcmp(argv[1], "ssr") == 0) {
    desc = sorvane::native_scene::SsrBindingLayoutDesc();
  } else {
    std::fprintf(stderr, "sorvane_register_map: unknown layout %s\n", argv[1]);
    return 2;
  }
  const std::string text = "# Derived from the " + std::string(argv[1]) +
                           " binding layout; do not edit.\n" +
                           sorvane::native_scene::RegisterMapText(
                               sorvane::native_scene::DeriveRegisterMap(desc));
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "sorvane_register_map: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
