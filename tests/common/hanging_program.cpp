// A program that hangs in a function of its own, for the tests of the hang guards: the stacks a
// guard shows before it kills the program must name that function.
#include <unistd.h>

namespace {

[[noreturn, gnu::noinline]] void HangInAFunctionOfItsOwn() {
  for (;;)
    pause();
}

} // namespace

int main() {
  HangInAFunctionOfItsOwn();
}
