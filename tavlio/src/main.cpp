#include <cstdio>

int main() {
  std::puts("Usage: tavlio <verb>");
  return 0;
}
