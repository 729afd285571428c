/*
 * Grabs Ctrl+Shift+R on the X11 root window and turns its key events into a queue of presses and
 * releases. grab does all the setup on its own connection and then starts a reader thread, which
 * from then on is the one using that connection. The reader queues under a mutex and calls wake,
 * and the owner collects with take_events. Destruction stops and joins the reader before touching
 * the connection again.
 */
#include "platform/desktop/hotkey.h"

#include "platform/desktop/x11.h"
#include "threads.h"

#include <X11/XKBlib.h>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace tavlio::platform {

struct GlobalHotkey::State {
  std::unique_ptr<XConnection> x;
  KeyCode key = 0;
  std::vector<unsigned> modifier_sets;
  std::function<void()> wake;
  int stop_pipe[2] = {-1, -1};
  std::mutex lock;
  std::vector<HotkeyEvent> events;
  base::Task<void> reader;

  ~State() {
    for (int fd : stop_pipe)
      if (fd >= 0) ::close(fd);
  }

  // Runs on the reader thread. wake is called after the lock is released, so it may call
  // take_events without a deadlock.
  void queue(HotkeyState state) {
    {
      std::lock_guard held(lock);
      events.push_back({hotkey_id, state});
    }
    if (wake) wake();
  }

  void read_events() {
    ::Display* d = x->display();
    bool down = false;
    for (;;) {
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      // Drained before poll, because Xlib may already have read events into its own queue, where
      // the socket no longer shows them.
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        if (event.xkey.keycode != key) continue;
        // With detectable auto-repeat a held key sends presses only: the
        // first one counts.
        if (event.type == KeyPress && !down) {
          // Press, press, press, release is queued as one Pressed and one Released.
          down = true;
          queue(HotkeyState::Pressed);
        } else if (event.type == KeyRelease && down) {
          down = false;
          queue(HotkeyState::Released);
        }
      }
      if (x->lost()) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // The destructor's byte arrived.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }
};

GlobalHotkey::GlobalHotkey(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<GlobalHotkey> GlobalHotkey::grab(std::function<void()> wake) {
  auto connection = XConnection::open();
  if (!connection) return nullptr;
  auto state = std::make_unique<State>();
  state->x = std::move(*connection);
  state->wake = std::move(wake);
  ::Display* d = state->x->display();
  state->key = XKeysymToKeycode(d, XK_r);
  if (state->key == 0) return nullptr;
  unsigned num_lock = XkbKeysymToModifiers(d, XK_Num_Lock);
  state->modifier_sets = {0, LockMask};
  // A grab matches the exact modifier state, so each lock combination needs its own. With Num Lock
  // on 16 and Caps Lock on 2 the sets are 0, 2, 16 and 18.
  if (num_lock != 0 && num_lock != LockMask) {
    state->modifier_sets.push_back(num_lock);
    state->modifier_sets.push_back(num_lock | LockMask);
  }
  ::Window root = state->x->root();
  state->x->take_error();
  for (unsigned extra : state->modifier_sets)
    XGrabKey(d, state->key, ControlMask | ShiftMask | extra, root, False, GrabModeAsync, GrabModeAsync);
  // Grab errors arrive asynchronously; the sync makes sure they are in before the check.
  XSync(d, False);
  if (state->x->take_error() != 0) {
    // BadAccess: another client owns some of the combinations. Drop those
    // we got, so the shortcut is either wholly ours or not at all.
    for (unsigned extra : state->modifier_sets)
      XUngrabKey(d, state->key, ControlMask | ShiftMask | extra, root);
    XSync(d, False);
    state->x->take_error();
    return nullptr;
  }
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  XSelectInput(d, root, NoEventMask);
  XFlush(d);
  if (pipe2(state->stop_pipe, O_CLOEXEC) != 0) return nullptr;
  // The State stays at this heap address when its unique_ptr moves, so the reader's pointer
  // remains valid.
  State* s = state.get();
  state->reader = base::Task<void>("hotkey", [s] { s->read_events(); });
  return std::unique_ptr<GlobalHotkey>(new GlobalHotkey(std::move(state)));
}

GlobalHotkey::~GlobalHotkey() {
  if (!state_) return;
  char byte = 1;
  (void)!::write(state_->stop_pipe[1], &byte, 1);
  // Joined before the ungrab, so two threads do not use the Display at once.
  if (state_->reader.started()) (void)state_->reader.join();
  ::Display* d = state_->x->display();
  for (unsigned extra : state_->modifier_sets)
    XUngrabKey(d, state_->key, ControlMask | ShiftMask | extra, state_->x->root());
  XSync(d, False);
}

std::vector<HotkeyEvent> GlobalHotkey::take_events() {
  std::lock_guard held(state_->lock);
  return std::exchange(state_->events, {});
}

void apply_hotkey(std::unique_ptr<GlobalHotkey>& registration, bool enabled, std::function<void()> wake) {
  // The old grab must go first, or it would make the new connection's grab fail. A failed grab
  // leaves registration null.
  registration.reset();
  if (enabled) registration = GlobalHotkey::grab(std::move(wake));
}

bool hotkey_pressed(const std::vector<HotkeyEvent>& events) {
  for (const auto& e : events)
    if (e.id == hotkey_id && e.state == HotkeyState::Pressed) return true;
  return false;
}

} // namespace tavlio::platform
