// Lists the patch table for scripts: one "index<TAB>id<TAB>name" line per patch.
// With "--engine RATE" it instead exits 0 when the engine can be created at that rate.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/catalog.h"
#include "bridge/tesk.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--engine") == 0) {
    tesk_engine* engine = tesk_create(std::strtod(argv[2], nullptr));
    const bool available = engine != nullptr;
    tesk_destroy(engine);
    return available ? 0 : 1;
  }
  for (std::size_t i = 0; i < tesk::catalog::PATCH_COUNT; ++i) {
    const auto& patch = tesk::catalog::PATCHES[i];
    std::printf("%zu\t%.*s\t%s\n", i, static_cast<int>(patch.id.size()), patch.id.data(), patch.name);
  }
  return 0;
}
