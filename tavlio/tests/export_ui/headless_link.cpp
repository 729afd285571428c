// The kit tests' window-less toolkit context, built into this program too.
#include "../gui/headless.cpp"
