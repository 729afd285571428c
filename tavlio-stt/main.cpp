// tavlio-stt: one WAV file in, "captions.json" out.
#include "worker.h"

#include <csignal>

// A file-size limit fails the write (EFBIG) with an error instead of killing
// the worker; before any static initializer, as in `tavlio`.
__attribute__((constructor(101))) static void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

int main(int argc, char** argv) { return tavlio_stt::worker_main(argc, argv); }
