/*
 * Asks the user for a path through up to three choosers in turn and reduces every outcome to an
 * optional path. The portal request is an asynchronous D-Bus call: its reply and the later
 * Response signal reach two callbacks, which record what happened in one PortalCall that the
 * waiting loop watches. The fallbacks run as child processes whose output is the path. A later
 * chooser runs only when the one before it could not serve, so a user who dismisses a dialog is
 * not shown the next. The cancel flag is polled during the portal wait and passed on to a child
 * process.
 */
#include "platform/desktop/file_chooser.h"

#include "platform/desktop/process.h"
#include "platform/desktop/shell.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace tavlio::platform {

namespace fs = std::filesystem;

namespace {

// Answered also covers a dialog the user dismissed; only Unavailable lets choose_file go on to
// zenity.
enum class PortalOutcome { Unavailable, Answered };

// Lives on the stack of ask_portal, and both callbacks get its address as their data pointer. They
// run inside sd_bus_process on the same thread, so plain bools are enough, but every slot must be
// released before this object goes.
struct PortalCall {
  std::string request_path;
  bool replied = false;
  bool failed = false;
  bool responded = false;
  std::optional<fs::path> chosen;
  sd_bus_slot* handle_match = nullptr;
};

// Sets responded first, so even a message that cannot be read ends the wait. A non-zero code, a
// read error or an empty URI list leaves chosen empty, which the caller cannot tell from a cancel.
int on_response(sd_bus_message* message, void* data, sd_bus_error*) {
  auto& call = *static_cast<PortalCall*>(data);
  call.responded = true;
  uint32_t response = 2;
  if (sd_bus_message_read(message, "u", &response) < 0 || response != 0) return 0;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(message, "s", &key) < 0) return 0;
    // The variant has to be consumed whole, either read as a string array or skipped, because
    // sd-bus refuses to exit an entry that still has unread content.
    if (std::strcmp(key, "uris") == 0 && sd_bus_message_enter_container(message, 'v', "as") > 0) {
      char** uris = nullptr;
      if (sd_bus_message_read_strv(message, &uris) >= 0 && uris != nullptr) {
        // Only the first URI counts. sd-bus allocates the array and each string in it for the
        // caller, hence the frees below.
        if (uris[0] != nullptr) call.chosen = path_from_file_uri(uris[0]);
        for (char** u = uris; *u != nullptr; ++u)
          free(*u);
        free(uris);
      }
      sd_bus_message_exit_container(message);
    } else {
      sd_bus_message_skip(message, "v");
    }
    sd_bus_message_exit_container(message);
  }
  return 0;
}

// Handles the direct answer to the method call, which carries the path of the request object, not
// the user's choice. An error sets failed, which ends the loop in ask_portal and leads to the
// fallbacks.
int on_reply(sd_bus_message* message, void* data, sd_bus_error*) {
  auto& call = *static_cast<PortalCall*>(data);
  call.replied = true;
  if (sd_bus_message_is_method_error(message, nullptr)) {
    call.failed = true;
    return 0;
  }
  const char* handle = nullptr;
  if (sd_bus_message_read(message, "o", &handle) < 0) {
    call.failed = true;
    return 0;
  }
  // Portals before version 0.9 pick their own request path.
  if (call.request_path != handle) {
    // Kept for the Close call as well as for the new match; the handle itself points into the
    // message and does not outlive it.
    call.request_path = handle;
    sd_bus_slot_unref(call.handle_match);
    call.handle_match = nullptr;
    sd_bus_match_signal(sd_bus_message_get_bus(message), &call.handle_match, nullptr, handle,
                        "org.freedesktop.portal.Request", "Response", on_response, &call);
  }
  return 0;
}

// Leaves the entry and its variant open: the caller appends one value of the given signature and
// then calls close_entry.
int append_entry(sd_bus_message* m, const char* key, const char* signature) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', signature);
  return r;
}

// Closes the variant first, then the entry around it.
int close_entry(sd_bus_message* m) {
  int r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Writes the options dictionary, the last argument of the method call. The first negative r makes
// every later step a no-op and is returned, so a half-built message is not sent.
int append_options(sd_bus_message* m, const ChooserRequest& request, const std::string& token) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = append_entry(m, "handle_token", "s");
  if (r >= 0) r = sd_bus_message_append(m, "s", token.c_str());
  if (r >= 0) r = close_entry(m);
  if (r >= 0 && request.kind == ChooserKind::Folder) {
    r = append_entry(m, "directory", "b");
    if (r >= 0) r = sd_bus_message_append(m, "b", 1);
    if (r >= 0) r = close_entry(m);
  }
  if (r >= 0 && !request.filters.empty()) {
    r = append_entry(m, "filters", "a(sa(us))");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa(us))");
    // Each filter is a name with a list of patterns: "Images" with png and jpg becomes ("Images",
    // [(0, "*.png"), (0, "*.jpg")]).
    for (const auto& filter : request.filters) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa(us)");
      if (r >= 0) r = sd_bus_message_append(m, "s", filter.name.c_str());
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(us)");
      for (const auto& extension : filter.extensions) {
        std::string glob = "*." + extension;
        // 0: a glob pattern (1 would be a MIME type).
        if (r >= 0) r = sd_bus_message_append(m, "(us)", 0, glob.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = close_entry(m);
  }
  if (r >= 0 && request.kind == ChooserKind::SaveFile && !request.file_name.empty()) {
    r = append_entry(m, "current_name", "s");
    if (r >= 0) r = sd_bus_message_append(m, "s", request.file_name.c_str());
    if (r >= 0) r = close_entry(m);
  }
  if (r >= 0 && request.folder) {
    // A byte array ending in a zero byte.
    const std::string folder = request.folder->string();
    r = append_entry(m, "current_folder", "ay");
    // The size includes the terminator, so "/tmp" goes out as five bytes.
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', folder.c_str(), folder.size() + 1);
    if (r >= 0) r = close_entry(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Blocks until the dialog is answered, the portal fails or cancel turns true, running the bus
// itself meanwhile. chosen is assigned only after a response with no cancel.
PortalOutcome ask_portal(const ChooserRequest& request, const std::atomic<bool>& cancel,
                         std::optional<fs::path>& chosen) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return PortalOutcome::Unavailable;
  const char* unique = nullptr;
  // A unique name such as ":1.42" is needed to predict the request path below.
  if (sd_bus_get_unique_name(bus, &unique) < 0 || unique == nullptr || unique[0] != ':') {
    sd_bus_flush_close_unref(bus);
    return PortalOutcome::Unavailable;
  }
  static std::atomic<unsigned> serial{0};
  // The counter gives simultaneous calls different tokens. With the name ":1.42", the first call
  // expects its answer at .../request/1_42/tavlio1.
  const std::string token = "tavlio" + std::to_string(++serial);
  std::string sender = unique + 1;
  for (char& c : sender)
    if (c == '.') c = '_';
  PortalCall call;
  call.request_path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  // Subscribed before the call, so an answer that comes at once is not lost.
  sd_bus_slot* match = nullptr;
  sd_bus_slot* pending = nullptr;
  sd_bus_message* m = nullptr;
  int r = sd_bus_match_signal(bus, &match, nullptr, call.request_path.c_str(),
                              "org.freedesktop.portal.Request", "Response", on_response, &call);
  const char* method = request.kind == ChooserKind::SaveFile ? "SaveFile" : "OpenFile";
  if (r >= 0)
    r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.portal.Desktop",
                                       "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.FileChooser", method);
  // No parent window.
  if (r >= 0) r = sd_bus_message_append(m, "ss", "", request.title.c_str());
  if (r >= 0) r = append_options(m, request, token);
  // The timeout of 0 selects the sd-bus default and covers the method reply only; the user's
  // answer comes later as a signal and has no time limit.
  if (r >= 0) r = sd_bus_call_async(bus, &pending, m, on_reply, &call, 0);
  while (r >= 0 && !call.responded && !call.failed) {
    if (cancel.load()) {
      // The request object exists only once the call is answered: wait a
      // moment for that, so a dialog about to open is closed too.
      for (int i = 0; i < 20 && !call.replied && r >= 0; ++i) {
        // With at most 20 rounds of up to 100 ms each, this waits about two seconds at the
        // longest.
        r = sd_bus_process(bus, nullptr);
        if (r == 0) r = sd_bus_wait(bus, 100'000);
      }
      // Uses the path as on_reply left it, which may differ from the predicted one. The result is
      // ignored, since the request may already have ended.
      if (call.replied && !call.failed)
        sd_bus_call_method(bus, "org.freedesktop.portal.Desktop", call.request_path.c_str(),
                           "org.freedesktop.portal.Request", "Close", nullptr, nullptr, nullptr);
      break;
    }
    r = sd_bus_process(bus, nullptr);
    // A positive result means something was handled and more may be queued, so the loop sleeps
    // only once the bus is idle. The 100 ms limit bounds how late a cancel is noticed.
    if (r > 0) continue;
    if (r >= 0) r = sd_bus_wait(bus, 100'000);
  }
  PortalOutcome outcome = r < 0 || call.failed ? PortalOutcome::Unavailable : PortalOutcome::Answered;
  if (call.responded && !cancel.load()) chosen = call.chosen;
  // The slots go before the function returns because they hold the address of call; dropping
  // pending also cancels a reply still outstanding.
  sd_bus_message_unref(m);
  sd_bus_slot_unref(pending);
  sd_bus_slot_unref(match);
  sd_bus_slot_unref(call.handle_match);
  sd_bus_flush_close_unref(bus);
  return outcome;
}

// Joins the extensions as space-separated globs: png and jpg give "*.png *.jpg".
std::string patterns(const ChooserFilter& filter) {
  std::string text;
  for (const auto& extension : filter.extensions) {
    if (!text.empty()) text += ' ';
    text += "*." + extension;
  }
  return text;
}

// Joining with an empty name adds a trailing slash, "/home/ann" becoming "/home/ann/", which marks
// the path as a folder to open in rather than an item to select. Empty when the request names
// neither folder nor file.
std::string start_path(const ChooserRequest& request) {
  if (!request.folder) return request.file_name;
  if (request.file_name.empty()) return (*request.folder / "").string();
  return (*request.folder / request.file_name).string();
}

// Only NotStarted moves choose_file on from zenity to kdialog; a chooser that ran and failed
// counts as Answered.
enum class Fallback { NotStarted, Answered };

// Runs one fallback chooser: its standard output is the path on status 0;
// status 1 is a cancel; any other end (a crash, too) gives nothing.
Fallback run_chooser(const std::vector<std::string>& argv, const std::atomic<bool>& cancel,
                     std::optional<fs::path>& chosen) {
  auto child = Child::start(argv, {ChildInput::Null, ChildOutput::Capture, ChildOutput::Discard});
  if (!child) return Fallback::NotStarted;
  ProcessResult result = child->finish(&cancel);
  if (result.status != 0 || cancel.load()) return Fallback::Answered;
  std::string& text = result.out;
  // The choosers end the path with a newline, which would otherwise become part of the file name.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  if (!text.empty()) chosen = fs::path(text);
  return Fallback::Answered;
}

} // namespace

std::vector<std::string> zenity_arguments(const ChooserRequest& request) {
  std::vector<std::string> args = {"zenity", "--file-selection"};
  if (!request.title.empty()) args.push_back("--title=" + request.title);
  if (request.kind == ChooserKind::Folder) args.push_back("--directory");
  if (request.kind == ChooserKind::SaveFile) {
    args.push_back("--save");
    args.push_back("--confirm-overwrite");
  }
  if (std::string start = start_path(request); !start.empty()) args.push_back("--filename=" + start);
  // For example "--file-filter=Images | *.png *.jpg"; each filter is an argument of its own.
  for (const auto& filter : request.filters)
    args.push_back("--file-filter=" + filter.name + " | " + patterns(filter));
  return args;
}

std::vector<std::string> kdialog_arguments(const ChooserRequest& request) {
  std::vector<std::string> args = {"kdialog"};
  if (!request.title.empty()) {
    args.push_back("--title");
    args.push_back(request.title);
  }
  switch (request.kind) {
  case ChooserKind::OpenFile:
    args.push_back("--getopenfilename");
    break;
  case ChooserKind::SaveFile:
    args.push_back("--getsavefilename");
    break;
  case ChooserKind::Folder:
    args.push_back("--getexistingdirectory");
    break;
  }
  std::string start = start_path(request);
  // The start is positional and comes before the filter, so "." holds its place when there is
  // none.
  args.push_back(start.empty() ? "." : start);
  if (request.kind != ChooserKind::Folder && !request.filters.empty()) {
    // All filters share one argument, one per line, as in "Images (*.png *.jpg)".
    std::string filter;
    for (const auto& f : request.filters) {
      if (!filter.empty()) filter += '\n';
      filter += f.name + " (" + patterns(f) + ")";
    }
    args.push_back(filter);
  }
  return args;
}

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

bool portal_on_bus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  bool found = false;
  sd_bus_message* reply = nullptr;
  // An int, because sd-bus stores a D-Bus boolean in an int and not in a bool.
  int owned = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", nullptr, &reply, "s", kPortalName) >= 0 &&
      sd_bus_message_read(reply, "b", &owned) >= 0)
    found = owned != 0;
  reply = sd_bus_message_unref(reply);
  char** names = nullptr;
  // A portal that is not running may still be startable, so the activatable names are searched
  // too.
  if (!found && sd_bus_list_names(bus, nullptr, &names) >= 0 && names) {
    for (char** n = names; *n; ++n) {
      // The loop goes on after a match because each name still has to be freed.
      found = found || std::strcmp(*n, kPortalName) == 0;
      free(*n);
    }
    free(names);
  }
  sd_bus_flush_close_unref(bus);
  return found;
}

// Looks for an executable entry in each PATH directory. Empty entries, as in "/usr/bin::/bin", are
// skipped, so the current directory is not searched for them.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path file = fs::path(dir) / program;
    if (access(file.c_str(), X_OK) == 0) return true;
  }
  return false;
}

} // namespace

// The PATH checks come first, so the bus is contacted only when neither program is found.
bool file_chooser_available() { return on_path("zenity") || on_path("kdialog") || portal_on_bus(); }

std::optional<fs::path> choose_file(const ChooserRequest& request, const std::atomic<bool>& cancel) {
  std::optional<fs::path> chosen;
  // The cancel check keeps a fallback dialog from opening after a cancel that also left the portal
  // Unavailable.
  if (ask_portal(request, cancel, chosen) == PortalOutcome::Answered || cancel.load()) return chosen;
  if (run_chooser(zenity_arguments(request), cancel, chosen) == Fallback::Answered) return chosen;
  run_chooser(kdialog_arguments(request), cancel, chosen);
  return chosen;
}

} // namespace tavlio::platform
