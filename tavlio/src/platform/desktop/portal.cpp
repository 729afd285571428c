#include "platform/desktop/portal.h"

#include <systemd/sd-bus.h>

namespace tavlio::platform {

std::optional<uint32_t> portal_color_scheme() {
  // sd-bus finds the session bus from DBUS_SESSION_BUS_ADDRESS or the
  // runtime folder and never starts one.
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return std::nullopt;
  sd_bus_set_method_call_timeout(bus, 500'000); // microseconds: a missing portal must not stall start-up
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<uint32_t> scheme;
  if (sd_bus_call_method(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "Read", &error, &reply, "ss",
                         "org.freedesktop.appearance", "color-scheme") >= 0) {
    // Older portals wrap the value in a second variant.
    for (int depth = 0; depth < 3; ++depth) {
      char type = 0;
      const char* contents = nullptr;
      if (sd_bus_message_peek_type(reply, &type, &contents) <= 0) break;
      if (type == 'v') {
        if (sd_bus_message_enter_container(reply, 'v', contents) < 0) break;
        continue;
      }
      uint32_t value = 0;
      if (type == 'u' && sd_bus_message_read_basic(reply, 'u', &value) >= 0) {
        scheme = value;
      }
      break;
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return scheme;
}

} // namespace tavlio::platform
