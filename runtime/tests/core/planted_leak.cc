// A program whose own code leaks one block. The sanitizer set-up tests run
// it to show that the suppressions for outside libraries never hide a leak
// of ours.

#include <cstdio>

// The one pointer to the block, overwritten: nothing reaches it at exit.
char* volatile planted_block;

namespace {

// Out of line, so the block's allocation frame is this program's.
[[gnu::noinline]] void PlantLeak() {
  planted_block = new char[48];
  planted_block = nullptr;
}

}  // namespace

int main() {
  PlantLeak();
  std::puts("planted");
  return 0;
}
