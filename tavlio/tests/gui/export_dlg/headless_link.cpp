// The kit tests' window-less toolkit context, built into this program too.
#include "../kit/headless.cpp"
