/*
 * Offers one file on the CLIPBOARD selection and answers pastes from a thread of its own. Calls to
 * copy and stop are taken one at a time: each queues a request with a promise, wakes the thread
 * through an eventfd and blocks on the answer. The thread's loop alternates between X events and
 * queued requests, and it alone changes the offered path. The connection and window are made
 * before the thread starts and are given up by the thread as it ends, after the data has been
 * offered to a clipboard manager on a regular stop.
 */
#include "platform/desktop/clipboard.h"

#include "platform/desktop/shell.h"
#include "platform/desktop/x11.h"
#include "threads.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

namespace tavlio::platform {

namespace fs = std::filesystem;

std::string clipboard_uri_list(const fs::path& path) { return file_uri(path) + "\r\n"; }
std::string clipboard_gnome_files(const fs::path& path) { return "copy\n" + file_uri(path); }

namespace {

struct Atoms {
  ::Atom clipboard, targets, multiple, uri_list, gnome_files, utf8, atom_pair, manager, save_targets,
      property;
};

// Filled by position, so the order must match the members of Atoms. All have the same type, and
// the compiler would not notice a swap.
Atoms atoms_of(::Display* d) {
  return {x_atom(d, "CLIPBOARD"),
          x_atom(d, "TARGETS"),
          x_atom(d, "MULTIPLE"),
          x_atom(d, "text/uri-list"),
          x_atom(d, "x-special/gnome-copied-files"),
          x_atom(d, "UTF8_STRING"),
          x_atom(d, "ATOM_PAIR"),
          x_atom(d, "CLIPBOARD_MANAGER"),
          x_atom(d, "SAVE_TARGETS"),
          x_atom(d, "TAVLIO_CLIPBOARD")};
}

// The selection's owner: everything X happens on its thread.
class Owner {
public:
  ~Owner() { stop(); }

  bool copy(const fs::path& path) {
    std::lock_guard held(calls_);
    // Without a running thread nobody would fulfil the promise, so a failed start returns before
    // anything is queued.
    if (!start()) return false;
    std::promise<bool> answer;
    std::future<bool> answered = answer.get_future();
    post({Request::Copy, path.string(), std::move(answer)});
    return answered.get();
  }

  void stop() {
    std::lock_guard held(calls_);
    if (!task_.started()) return;
    std::promise<bool> answer;
    std::future<bool> answered = answer.get_future();
    post({Request::Stop, {}, std::move(answer)});
    answered.wait();
    (void)task_.join();
    task_ = {};
    // Closed only after the join, since the thread polls and reads this descriptor until it ends.
    // The -1 makes the next start create a new one.
    close(wakeup_);
    wakeup_ = -1;
  }

private:
  struct Request {
    enum Kind { Copy, Stop } kind;
    std::string path;
    std::promise<bool> answer;
  };

  // Reuses a running thread. One that ended by itself, after a lost connection, is joined first
  // and then replaced with a new connection, window and thread; the eventfd is kept.
  bool start() {
    if (task_.started() && !task_.finished()) return true;
    if (task_.started()) {
      (void)task_.join();
      task_ = {};
    }
    auto opened = XConnection::open();
    if (!opened) return false;
    if (wakeup_ < 0) wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeup_ < 0) return false;
    connection_ = std::move(*opened);
    ::Display* d = connection_->display();
    atoms_ = atoms_of(d);
    window_ = XCreateSimpleWindow(d, connection_->root(), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    XFlush(d);
    // Launched last: run reads connection_, atoms_ and window_ without a lock, so they must be
    // complete before the thread exists.
    task_ = base::Task<void>("clipboard", [this] { run(); });
    return true;
  }

  void post(Request request) {
    {
      // Queued before the wake-up is written, so the woken thread finds the request in the list.
      std::lock_guard held(lock_);
      requests_.push_back(std::move(request));
    }
    const uint64_t one = 1;
    (void)!write(wakeup_, &one, sizeof one);
  }

  // The loop of the owner's thread.
  void run() {
    ::Display* d = connection_->display();
    for (;;) {
      // Xlib may already have read events from the socket into its own queue, where poll can't see
      // them. The queue must therefore be emptied before sleeping.
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        handle(event);
      }
      if (connection_->lost()) break;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeup_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        // One read resets the counter however many posts it stands for, which is why the whole
        // list is taken and not one request.
        uint64_t count = 0;
        (void)!read(wakeup_, &count, sizeof count);
        std::vector<Request> taken;
        {
          std::lock_guard held(lock_);
          // Swapped out so that the requests are served without lock_, as hand_over may take up to
          // a second.
          taken.swap(requests_);
        }
        bool stopping = false;
        for (Request& r : taken) {
          if (r.kind == Request::Copy) {
            r.answer.set_value(own(r.path));
          } else {
            // Must come before the window is destroyed below, because the server drops a selection
            // whose owner window is gone.
            hand_over();
            r.answer.set_value(true);
            stopping = true;
          }
        }
        if (stopping) break;
      }
    }
    XDestroyWindow(d, window_);
    XFlush(d);
    connection_.reset();
    // Requests that arrived after a lost connection still get their answer.
    std::lock_guard held(lock_);
    for (Request& r : requests_)
      r.answer.set_value(false);
    requests_.clear();
  }

  bool own(const std::string& path) {
    ::Display* d = connection_->display();
    path_ = path;
    XSetSelectionOwner(d, atoms_.clipboard, window_, CurrentTime);
    // XSetSelectionOwner reports no result, so the server is asked who owns the selection now.
    const bool owner = XGetSelectionOwner(d, atoms_.clipboard) == window_;
    if (!owner) path_.reset();
    return owner;
  }

  // The bytes of one target; nothing for a target we do not offer.
  std::optional<std::pair<::Atom, std::string>> payload(::Atom target) const {
    if (!path_) return std::nullopt;
    // The target atom also serves as the type of the property that answer_target writes.
    if (target == atoms_.uri_list) return std::pair{target, clipboard_uri_list(*path_)};
    if (target == atoms_.gnome_files) return std::pair{target, clipboard_gnome_files(*path_)};
    if (target == atoms_.utf8) return std::pair{target, *path_};
    return std::nullopt;
  }

  // Writes one target into the requestor's property; false when not offered.
  bool answer_target(::Window requestor, ::Atom target, ::Atom property) {
    ::Display* d = connection_->display();
    if (target == atoms_.targets) {
      // Has to agree with what payload and handle can answer: a format added there stays unseen by
      // pasting programs until it is listed here.
      const ::Atom offered[] = {atoms_.targets, atoms_.multiple, atoms_.uri_list, atoms_.gnome_files,
                                atoms_.utf8};
      XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), int(std::size(offered)));
      return true;
    }
    auto data = payload(target);
    if (!data) return false;
    XChangeProperty(d, requestor, property, data->first, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->second.data()), int(data->second.size()));
    return true;
  }

  // Each SelectionRequest gets a SelectionNotify, even a refused one, because the asking program
  // waits for it. A property of None in the reply means refusal.
  void handle(const XEvent& event) {
    ::Display* d = connection_->display();
    if (event.type == SelectionClear) {
      // Another program took the clipboard, so there is nothing left to offer.
      if (event.xselectionclear.selection == atoms_.clipboard) path_.reset();
      return;
    }
    if (event.type != SelectionRequest) return;
    const XSelectionRequestEvent& req = event.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Obsolete clients name no property: the target itself is used.
    const ::Atom property = req.property == None ? req.target : req.property;
    reply.property = None;
    if (req.selection == atoms_.clipboard && path_) {
      // MULTIPLE needs a property to hold its list. Without one it goes on to answer_target, which
      // doesn't know the target and refuses it.
      if (req.target == atoms_.multiple && req.property != None) {
        if (answer_multiple(req.requestor, req.property)) reply.property = property;
      } else if (answer_target(req.requestor, req.target, property)) {
        reply.property = property;
      }
    }
    // Sent after the property is written, since the requestor reads it as soon as this event
    // arrives.
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // MULTIPLE: a list of (target, property) pairs; refused ones become None.
  bool answer_multiple(::Window requestor, ::Atom property) {
    ::Display* d = connection_->display();
    ::Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 1024 atoms, which is 512 pairs. The property is not deleted, as the answered
    // list is written back into it.
    if (XGetWindowProperty(d, requestor, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success ||
        format != 32 || !data) {
      if (data) XFree(data);
      return false;
    }
    std::vector<::Atom> pairs(reinterpret_cast<::Atom*>(data), reinterpret_cast<::Atom*>(data) + count);
    XFree(data);
    // The list {text/uri-list, P1, image/png, P2} comes back as {text/uri-list, P1, image/png,
    // None}. An odd atom at the end is left as it is.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2)
      if (!answer_target(requestor, pairs[i], pairs[i + 1])) pairs[i + 1] = None;
    XChangeProperty(d, requestor, property, atoms_.atom_pair, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), int(pairs.size()));
    return true;
  }

  // Asks a clipboard manager to take a copy of what we own, answering its
  // requests until it says it is done (or a second has passed).
  void hand_over() {
    ::Display* d = connection_->display();
    // If another program owns the clipboard by now, saving our data would replace something newer.
    if (!path_ || XGetSelectionOwner(d, atoms_.clipboard) != window_) return;
    if (XGetSelectionOwner(d, atoms_.manager) == None) return;
    // The manager answers by requesting our targets, which handle serves in the loop below, and
    // closes with a SelectionNotify for its own selection.
    XConvertSelection(d, atoms_.manager, atoms_.save_targets, atoms_.property, window_, CurrentTime);
    XFlush(d);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == SelectionNotify && event.xselection.selection == atoms_.manager) return;
        handle(event);
      }
      // Worked out anew each round, so a steady flow of events can't stretch the wait while poll
      // sleeps.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || connection_->lost()) return;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, int(left.count()));
    }
  }

  // Held while waiting for the thread's answer, so the thread itself must never take it.
  std::mutex calls_; // one copy or stop at a time
  // Held only for short list operations, on both sides.
  std::mutex lock_;  // the request list
  std::vector<Request> requests_;
  int wakeup_ = -1;
  std::unique_ptr<XConnection> connection_;
  Atoms atoms_{};
  ::Window window_ = 0;
  std::optional<std::string> path_; // what we offer; only the owner's thread touches it
  base::Task<void> task_;
};

Owner& owner() {
  static Owner o;
  return o;
}

} // namespace

bool copy_file_to_clipboard(const fs::path& path) {
  std::error_code ec;
  // Made absolute because the pasting program has its own working directory. If that fails, the
  // path is offered as given.
  fs::path absolute = fs::absolute(path, ec);
  return owner().copy(ec ? path : absolute);
}

void stop_clipboard() { owner().stop(); }

} // namespace tavlio::platform
