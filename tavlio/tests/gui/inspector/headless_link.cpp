// The toolkit context without a window, shared with the kit's tests.
#include "../kit/headless.cpp"
