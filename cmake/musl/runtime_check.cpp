// Run once under qemu when scripts/cross-runtime has built the C++ runtime
// for musl: an exception thrown inside libstdc++ is caught in the program
// (the unwinder finds the tables of both), and a thread runs and joins.
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

int main() {
  bool caught = false;
  try {
    (void)std::stoi(std::string("not a number"));
  } catch (const std::invalid_argument &) {
    caught = true;
  }
  std::mutex m;
  int runs = 0;
  std::thread t([&] {
    std::lock_guard<std::mutex> lock(m);
    ++runs;
  });
  t.join();
  if (!caught || runs != 1) {
    std::fprintf(stderr, "runtime check: caught=%d runs=%d\n", caught, runs);
    return 1;
  }
  return 0;
}
