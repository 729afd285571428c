// tavlio-stt: one WAV file in, "captions.json" out.
#include "worker.h"

int main(int argc, char** argv) { return tavlio_stt::worker_main(argc, argv); }
