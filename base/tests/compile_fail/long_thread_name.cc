// Must not compile: Linux keeps 15 characters of a thread's name.
#include "threads.h"

int main() {
  base::Task<void> task("rec-finish-segment", [] {});
  return task.join() ? 0 : 1;
}
