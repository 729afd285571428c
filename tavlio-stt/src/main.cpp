// tavlio-stt: one WAV file in, "captions.json" out.
#include "worker.h"

#include <csignal>

int main(int argc, char** argv) {
  // A file-size limit fails the write (EFBIG) with an error instead of
  // killing the worker.
  std::signal(SIGXFSZ, SIG_IGN);
  return tavlio_stt::worker_main(argc, argv);
}
