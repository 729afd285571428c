// The kit tests' toolkit context without a window, built into this test
// program too.
#include "../../kit/headless.cpp"
