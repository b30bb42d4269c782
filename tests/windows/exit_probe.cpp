// Ends as its argument says: "exit" with status 0, "crash" by an access
// violation (no handler, so Windows' own crash path sets the status).
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "crash") == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  return 0;
}
