#include <cstdio>

int main() {
  std::fputs("tavlio-stt: not built yet\n", stderr);
  return 1;
}
