// Every connection to the sound server is made here, so that each one gets
// this process's client configuration.
#pragma once

#include <string>

struct pa_context;
struct pa_mainloop_api;

namespace tavlio::platform {

// pa_context_new, with this process's client configuration in force.
pa_context* new_sound_context(pa_mainloop_api* api, const char* name);

// The client configuration this process reads instead of the user's: the
// file the client library would have read, its drop-ins, then shared memory
// off. Empty when it could not be set up (the library then reads its own).
std::string sound_client_config();

} // namespace tavlio::platform
