/*
 * Checks how a file dialog gets its answer: from the desktop portal on the session bus, or from
 * zenity or kdialog found on PATH. The tests that open a dialog set up the environment first, then
 * call a pick function, which hands back a slot, and poll that slot until a list of paths arrives.
 * Fake programs and a fake portal stand at the other end and record what they were asked, so a
 * test can check both the answer and the request behind it. The portal runs on a thread of its own
 * and shares its records under a lock.
 */
#include "gui/kit/logic/file_dialog.h"

#include "testenv.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <systemd/sd-bus.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using tavlio::gui::Paths;

// A PATH of the test's fake programs and the few tools they use, so the
// machine's own choosers are never found.
std::string fake_path(const fs::path& dir) {
  // Only tools is made here; bin is just named in the result. The links are created anew, and
  // create_symlink throws if one exists, so call this once per directory.
  fs::create_directories(dir / "tools");
  // Linked one by one because /bin itself on the PATH could bring in a real zenity or kdialog.
  for (const char* tool : {"sleep", "cat"})
    fs::create_symlink(fs::path("/bin") / tool, dir / "tools" / tool);
  return (dir / "bin").string() + ":" + (dir / "tools").string();
}

// Choosers on a PATH of their own and no portal: the session bus address
// names nothing.
struct Choosers {
  testenv::TempDir dir;
  // Declared after dir because the initialiser reads dir.path(): members are built in order of
  // declaration and destroyed in reverse.
  testenv::ScopedEnv path{"PATH", fake_path(dir.path())};
  testenv::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()};
  fs::path bin() const { return dir.path() / "bin"; }
  void write(const std::string& name, const std::string& body) {
    testenv::write_fake_program(bin(), name, body);
  }
  // One inner list per run, holding the arguments without the program's name.
  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    return testenv::fake_program_calls(bin(), name);
  }
};

// Polls as the frame loop does, one poll per woken frame; gives the answer
// and how often the waker ran.
struct Polled {
  // No value means the wait ran out; an empty list is a real answer, given for a cancelled or
  // failed dialog.
  std::optional<Paths> answer;
  int wakes = 0;
};
Polled poll_until_answered(tavlio::gui::DialogSlot& slot) {
  // Atomic so that the count holds even if the waker is run from a thread other than the polling
  // one.
  std::atomic<int> wakes{0};
  tavlio::gui::RepaintWaker waker = [&wakes] { ++wakes; };
  Polled polled;
  // The assignment inside the condition keeps the answer of the last poll, since the poll that
  // yields it also empties the slot and a further one would give nothing.
  testenv::wait_until([&] { return (polled.answer = tavlio::gui::poll_dialog(slot, waker)).has_value(); });
  polled.wakes = wakes.load();
  return polled;
}

TEST(FileDialog, ZenityAnswerIsOnePath) {
  Choosers c;
  // The sleep keeps the chooser open long enough for the first poll below to find no answer. The
  // line break that echo adds must not end up in the path, while the space inside it must.
  c.write("zenity", "sleep 0.3; echo '/home/u/My Pictures/a.png'");
  auto slot = tavlio::gui::pick_image("Images");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(tavlio::gui::poll_dialog(slot, [] {}), std::nullopt) << "the dialog is still open";
  auto polled = poll_until_answered(slot);
  ASSERT_TRUE(polled.answer.has_value());
  EXPECT_EQ(*polled.answer, Paths{"/home/u/My Pictures/a.png"});
  EXPECT_GE(polled.wakes, 1) << "the answer asks for a frame";
  EXPECT_EQ(slot, nullptr);
  // Polling an empty slot is allowed and gives nothing, so a frame loop need not check for null
  // first.
  EXPECT_EQ(tavlio::gui::poll_dialog(slot, [] {}), std::nullopt);
  auto calls = c.calls("zenity");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--file-selection",
                                                "--file-filter=Images | *.png *.jpg *.jpeg *.webp"}));
}

TEST(FileDialog, CancelledCrashedOrMissingChooserGivesAnEmptyList) {
  // A kdialog that prints /wrong is the trap: if a zenity that was found but failed led on to
  // kdialog, both the answer and the call count would show it. Only a missing zenity may do so, as
  // in the last row, where kdialog is called once.
  struct Case {
    const char* name;
    const char* zenity; // nullptr: not installed
    const char* kdialog;
    size_t kdialog_calls;
  } cases[] = {
      {"cancelled", "exit 1", "echo /wrong", 0},
      {"crashed", "echo /half; kill -SEGV $$", "echo /wrong", 0},
      {"failed", "echo /x; exit 5", "echo /wrong", 0},
      {"empty answer", "exit 0", "echo /wrong", 0},
      {"no chooser at all", nullptr, nullptr, 0},
      {"kdialog cancelled", nullptr, "exit 1", 1},
  };
  for (const auto& k : cases) {
    Choosers c;
    // A null body writes no program, so the search of the PATH comes up empty for that name.
    if (k.zenity) c.write("zenity", k.zenity);
    if (k.kdialog) c.write("kdialog", k.kdialog);
    auto slot = tavlio::gui::pick_image("Images");
    auto polled = poll_until_answered(slot);
    ASSERT_TRUE(polled.answer.has_value()) << k.name;
    EXPECT_EQ(*polled.answer, Paths{}) << k.name;
    EXPECT_EQ(c.calls("kdialog").size(), k.kdialog_calls) << k.name;
  }
}

TEST(FileDialog, KdialogWhenZenityIsMissing) {
  Choosers c;
  c.write("kdialog", "echo /data/recordings");
  auto slot = tavlio::gui::pick_folder(fs::path("/data"));
  auto polled = poll_until_answered(slot);
  ASSERT_TRUE(polled.answer.has_value());
  EXPECT_EQ(*polled.answer, Paths{"/data/recordings"});
  auto calls = c.calls("kdialog");
  ASSERT_EQ(calls.size(), 1u);
  // The start folder is passed with a slash at its end: /data becomes /data/.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--getexistingdirectory", "/data/"}));
}

TEST(FileDialog, ChooserArgumentsByKind) {
  using tavlio::platform::ChooserKind;
  // The argument lists are built without starting anything. Unlike the recorded calls they begin
  // with the program's name. Folder and file name are joined, /v and Demo.mp4 giving /v/Demo.mp4,
  // and the two programs write the same filter differently.
  tavlio::platform::ChooserRequest save{
      ChooserKind::SaveFile, "Export", {{"MP4 video", {"mp4"}}}, "/v", "Demo.mp4"};
  EXPECT_EQ(tavlio::platform::zenity_arguments(save),
            (std::vector<std::string>{"zenity", "--file-selection", "--title=Export", "--save",
                                      "--confirm-overwrite", "--filename=/v/Demo.mp4",
                                      "--file-filter=MP4 video | *.mp4"}));
  EXPECT_EQ(tavlio::platform::kdialog_arguments(save),
            (std::vector<std::string>{"kdialog", "--title", "Export", "--getsavefilename", "/v/Demo.mp4",
                                      "MP4 video (*.mp4)"}));
  // With no title and no filters those arguments are left out altogether, and the empty name
  // leaves the folder with its closing slash, /v/.
  tavlio::platform::ChooserRequest folder{ChooserKind::Folder, "", {}, "/v", ""};
  EXPECT_EQ(tavlio::platform::zenity_arguments(folder),
            (std::vector<std::string>{"zenity", "--file-selection", "--directory", "--filename=/v/"}));
}

TEST(FileDialog, DroppingAnOpenDialogClosesIt) {
  Choosers c;
  fs::path pid_file = c.dir / "zenity.pid";
  fs::path ended = c.dir / "zenity.ended";
  c.write("zenity", testenv::body_until_stopped(pid_file, ended));
  auto slot = tavlio::gui::pick_image("Images");
  // The chooser has to be running before the slot is dropped, or the test would not show that a
  // live process is ended.
  pid_t pid = testenv::wait_for_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  slot.reset();
  // Signal 0 only asks whether the process exists. It still succeeds for one that has ended but
  // was not waited for, so a failure here proves both.
  EXPECT_NE(::kill(pid, 0), 0) << "the chooser was ended and waited for";
  EXPECT_FALSE(fs::exists(ended)) << "the chooser was stopped, not waited out";
}

// The desktop portal's file chooser, answering every request with one
// Response signal, as the real one does once the user closes the dialog.
class FakePortal {
public:
  uint32_t response = 0;
  // Percent-encoded file addresses, sent in this order with each Response.
  std::vector<std::string> uris;
  bool answer = true; // false: the dialog stays open until closed

  // What one request carried. A filter is its name with its patterns, each written as kind, colon,
  // pattern, such as 0:*.png.
  struct Seen {
    std::string method, title, token, folder, name;
    bool directory = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  };

  // Needs a running session bus. The handlers are added before the name is requested, so a client
  // that sees the name also finds them, and the thread starts last, so the setup has the
  // connection to itself. After a failure the destructor still copes, as the sd-bus calls there
  // accept null.
  bool start() {
    if (sd_bus_open_user(&bus_) < 0) return false;
    if (sd_bus_add_object(bus_, &object_, "/org/freedesktop/portal/desktop", on_call, this) < 0) return false;
    // A fallback serves every path below the prefix, which is needed because each request has its
    // own path, ending in sender and token.
    if (sd_bus_add_fallback(bus_, &requests_, "/org/freedesktop/portal/desktop/request", on_request, this) <
        0)
      return false;
    if (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) return false;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // A positive result means something was handled and more may be queued, so the loop goes
        // round again without waiting.
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;
        // The time is in microseconds: 50 ms at most, so the loop soon notices stop_.
        if (r == 0) sd_bus_wait(bus_, 50'000);
      }
    });
    return true;
  }
  ~FakePortal() {
    stop_.store(true);
    // The thread uses the bus, so it must have ended before the slots and the connection are
    // released.
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(object_);
    sd_bus_slot_unref(requests_);
    sd_bus_flush_close_unref(bus_);
  }
  // Gives a copy taken under the lock, so a test can go through it while the bus thread adds more.
  std::vector<std::string> closed() {
    std::lock_guard held(lock_);
    return closed_;
  }
  std::vector<Seen> seen() {
    std::lock_guard held(lock_);
    return seen_;
  }

private:
  static int on_request(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& portal = *static_cast<FakePortal*>(data);
    // Returning 0 leaves the message to other handlers; 1 marks it as dealt with.
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.portal.Request", "Close")) return 0;
    {
      std::lock_guard held(portal.lock_);
      // Recorded before the reply is sent, so a client that waited for the reply is certain to
      // find its path in closed().
      portal.closed_.push_back(sd_bus_message_get_path(m));
    }
    sd_bus_reply_method_return(m, "");
    return 1;
  }

  static int on_call(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& portal = *static_cast<FakePortal*>(data);
    // The null member matches any method of the interface, so OpenFile and SaveFile both land here
    // and are told apart by seen.method.
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", nullptr)) return 0;
    Seen seen;
    seen.method = sd_bus_message_get_member(m);
    const char *parent = nullptr, *title = nullptr;
    sd_bus_message_read(m, "ss", &parent, &title);
    seen.title = title;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    // Options come as a dictionary of name and variant. Entering gives 0 at the end of the array,
    // which ends the loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      std::string k = key;
      const char* text = nullptr;
      if (k == "handle_token" || k == "current_name") {
        sd_bus_message_read(m, "v", "s", &text);
        (k == "handle_token" ? seen.token : seen.name) = text;
      } else if (k == "directory") {
        int b = 0;
        sd_bus_message_read(m, "v", "b", &b);
        seen.directory = b != 0;
      } else if (k == "current_folder") {
        const void* bytes = nullptr;
        size_t size = 0;
        sd_bus_message_enter_container(m, 'v', "ay");
        sd_bus_message_read_array(m, 'y', &bytes, &size);
        sd_bus_message_exit_container(m);
        // The bytes are taken by length, so a nul at the end of the path stays in the string and
        // can be checked.
        seen.folder.assign(static_cast<const char*>(bytes), size);
      } else if (k == "filters") {
        sd_bus_message_enter_container(m, 'v', "a(sa(us))");
        sd_bus_message_enter_container(m, 'a', "(sa(us))");
        while (sd_bus_message_enter_container(m, 'r', "sa(us)") > 0) {
          const char* name = nullptr;
          sd_bus_message_read(m, "s", &name);
          std::vector<std::string> patterns;
          sd_bus_message_enter_container(m, 'a', "(us)");
          uint32_t kind = 0;
          const char* pattern = nullptr;
          while (sd_bus_message_read(m, "(us)", &kind, &pattern) > 0)
            patterns.push_back(std::to_string(kind) + ":" + pattern);
          // Leaves the list of patterns, then the struct of this filter; the pair after the loop
          // leaves the list of filters and the variant.
          sd_bus_message_exit_container(m);
          sd_bus_message_exit_container(m);
          seen.filters.emplace_back(name, patterns);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
      } else {
        // An unknown option still has to be read past, as a container can only be left once its
        // contents are used up.
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    // The request path is made from the caller's unique name without its colon and with
    // underscores for dots: :1.42 becomes 1_42. The client can work out the same path from its own
    // name and token.
    std::string sender = sd_bus_message_get_sender(m) + 1;
    for (char& c : sender)
      if (c == '.') c = '_';
    std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + seen.token;
    {
      std::lock_guard held(portal.lock_);
      portal.seen_.push_back(seen);
    }
    // The reply with the handle goes out before the signal, so the client knows its request by the
    // time the answer comes.
    sd_bus_reply_method_return(m, "o", handle.c_str());
    if (!portal.answer) return 1;
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(portal.bus_, &signal, handle.c_str(), "org.freedesktop.portal.Request",
                              "Response");
    sd_bus_message_append(signal, "u", portal.response);
    sd_bus_message_open_container(signal, 'a', "{sv}");
    sd_bus_message_open_container(signal, 'e', "sv");
    sd_bus_message_append(signal, "s", "uris");
    sd_bus_message_open_container(signal, 'v', "as");
    sd_bus_message_open_container(signal, 'a', "s");
    // The addresses go out whatever the response code is, so a client has to look at the code to
    // tell a cancelled dialog.
    for (const auto& uri : portal.uris)
      sd_bus_message_append(signal, "s", uri.c_str());
    sd_bus_message_close_container(signal);
    sd_bus_message_close_container(signal);
    sd_bus_message_close_container(signal);
    sd_bus_message_close_container(signal);
    sd_bus_send(portal.bus_, signal, nullptr);
    sd_bus_message_unref(signal);
    return 1;
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* object_ = nullptr;
  sd_bus_slot* requests_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards seen_ and closed_, which the bus thread fills and the test reads.
  std::mutex lock_;
  std::vector<Seen> seen_;
  std::vector<std::string> closed_;
};

TEST(FileDialog, PortalAnswersBeforeAnyFallback) {
  testenv::SessionBus bus;
  ASSERT_TRUE(bus.ok());
  testenv::TempDir dir;
  testenv::ScopedEnv path("PATH", fake_path(dir.path()));
  testenv::write_fake_program(dir.path() / "bin", "zenity", "echo /wrong");
  FakePortal portal;
  // %20 is a space and %C3%A9 the two UTF-8 bytes of é, so the expected path shows that bytes, not
  // characters, are decoded.
  portal.uris = {"file:///home/u/My%20Pictures/b%C3%A9.webp"};
  ASSERT_TRUE(portal.start());

  auto slot = tavlio::gui::pick_image("Bilder");
  auto polled = poll_until_answered(slot);
  ASSERT_TRUE(polled.answer.has_value());
  EXPECT_EQ(*polled.answer, Paths{"/home/u/My Pictures/bé.webp"});

  auto folder = tavlio::gui::pick_folder(fs::path("/srv/rec"));
  polled = poll_until_answered(folder);
  ASSERT_TRUE(polled.answer.has_value());

  auto save = tavlio::gui::pick_save_file(fs::path("/out"), "Demo.gif", {{"GIF", {"gif"}}});
  portal.response = 1; // cancelled
  polled = poll_until_answered(save);
  ASSERT_TRUE(polled.answer.has_value());
  EXPECT_EQ(*polled.answer, Paths{});

  auto seen = portal.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "OpenFile");
  EXPECT_FALSE(seen[0].directory);
  ASSERT_EQ(seen[0].filters.size(), 1u);
  EXPECT_EQ(seen[0].filters[0].first, "Bilder");
  EXPECT_EQ(seen[0].filters[0].second,
            (std::vector<std::string>{"0:*.png", "0:*.jpg", "0:*.jpeg", "0:*.webp"}));
  EXPECT_EQ(seen[1].method, "OpenFile");
  EXPECT_TRUE(seen[1].directory);
  // Eight characters and the closing nul make 9. The length is given because a string built from
  // the literal alone would stop before the nul.
  EXPECT_EQ(seen[1].folder, std::string("/srv/rec\0", 9));
  EXPECT_EQ(seen[2].method, "SaveFile");
  EXPECT_EQ(seen[2].name, "Demo.gif");
  // The token ends the request path, so two dialogs with the same one would share a path and could
  // take each other's answer.
  EXPECT_NE(seen[0].token, seen[1].token);
  EXPECT_TRUE(testenv::fake_program_calls(dir.path() / "bin", "zenity").empty());
}

TEST(FileDialog, DroppingAPortalDialogClosesItsRequest) {
  testenv::SessionBus bus;
  ASSERT_TRUE(bus.ok());
  testenv::TempDir dir;
  testenv::ScopedEnv path("PATH", dir.path().string());
  FakePortal portal;
  portal.answer = false;
  ASSERT_TRUE(portal.start());
  auto slot = tavlio::gui::pick_folder(std::nullopt);
  // Waits until the portal has the request; dropped earlier, there might be nothing to close.
  testenv::wait_until([&] { return !portal.seen().empty(); });
  ASSERT_EQ(portal.seen().size(), 1u);
  EXPECT_EQ(tavlio::gui::poll_dialog(slot, [] {}), std::nullopt);
  slot.reset();
  // Checked without waiting: dropping the slot returns only after Close has reached the portal.
  ASSERT_EQ(portal.closed().size(), 1u);
  EXPECT_TRUE(portal.closed()[0].ends_with("/" + portal.seen()[0].token)) << portal.closed()[0];
}

TEST(FileDialog, WithoutAPortalOnTheBusZenityAsks) {
  // The bus itself works here but no FakePortal is started, unlike in Choosers, where the bus
  // address leads nowhere. Both have to end at the chooser programs.
  testenv::SessionBus bus;
  ASSERT_TRUE(bus.ok());
  testenv::TempDir dir;
  testenv::ScopedEnv path("PATH", fake_path(dir.path()));
  testenv::write_fake_program(dir.path() / "bin", "zenity", "echo /picked.png");
  auto slot = tavlio::gui::pick_image("Images");
  auto polled = poll_until_answered(slot);
  ASSERT_TRUE(polled.answer.has_value());
  EXPECT_EQ(*polled.answer, Paths{"/picked.png"});
}

} // namespace
