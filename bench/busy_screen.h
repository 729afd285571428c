// A screen for the recording benches to record, drawn by an X client of the
// bench's own on $DISPLAY: a terminal of dense text that scrolls a few rows
// every picture, an editor window that moves about while text is typed into
// it (XTest key presses, so the recorder's input log sees them too), a
// second small window that slides, and the pointer moving and clicking. The
// top rows show the picture's number as a Gray code, so that a recording's
// distinct pictures can be counted from its frames. Each picture differs
// from the one before, so a recorder that keeps up keeps every one.
//
// Also what both recording benches start around it: the display and sound
// server on cores of their own, and core lists. Header only; included after
// every other header, since Xlib's macros break some of them.
#pragma once

#include "testenv.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <atomic>
#include <optional>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace bench_screen {

// The numbered bar: kBits cells across the top kBarHeight rows, white for 1.
inline constexpr int kBits = 16, kBarHeight = 64;

inline unsigned gray_code(unsigned n) { return n ^ (n >> 1); }

// Pictures drawn so far, in memory the drawing child shares with the bench.
inline std::atomic<unsigned>* shared_counter() {
  void* shared =
      mmap(nullptr, sizeof(std::atomic<unsigned>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (shared) std::atomic<unsigned>(0);
}

inline void draw_number(Display* d, Window root, GC gc, int width, unsigned frame) {
  const int cell = width / kBits;
  const unsigned code = gray_code(frame & 0xffff);
  for (int b = 0; b < kBits; ++b) {
    XSetForeground(d, gc, (code >> (kBits - 1 - b)) & 1 ? 0xffffff : 0x000000);
    XFillRectangle(d, root, gc, b * cell, 0, cell, kBarHeight);
  }
}

// A line of program-like text, different for every `n`.
inline std::string text_line(unsigned n) {
  static const char* words[] = {"static", "const", "auto", "return", "frame", "picture", "encoder", "while",
                                "for",    "int",   "if",   "else",   "slot",  "queue",   "std::vector",
                                "size_t", "0x3f",  "{",    "}",      "();",   "->",      "+=",
                                "buffer", "width", "height"};
  std::string s = std::to_string(n) + ":  ";
  unsigned x = n * 2654435761u;
  while (s.size() < 124) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % (sizeof words / sizeof *words)];
    s += ' ';
  }
  return s;
}

// Forks a drawing child: the parent gets null and the child's `pid`; the
// child, moved to `cpus` when given, gets its connection to $DISPLAY.
inline Display* fork_drawing(const cpu_set_t* cpus, pid_t& pid) {
  std::fflush(stdout);
  pid = fork();
  if (pid != 0) return nullptr;
  if (cpus) sched_setaffinity(0, sizeof *cpus, cpus);
  Display* d = XOpenDisplay(nullptr);
  if (!d) _exit(1);
  return d;
}

// The busy screen, drawn as fast as every 8 ms until killed. `cpus`, when
// given, is where the child runs (the bench's source cores).
inline pid_t start_busy_screen(int width, int height, std::atomic<unsigned>* drawn, const cpu_set_t* cpus) {
  pid_t pid = -1;
  Display* d = fork_drawing(cpus, pid);
  if (!d) return pid;
  const int screen = DefaultScreen(d);
  const unsigned depth = unsigned(DefaultDepth(d, screen));
  Window root = RootWindow(d, screen);
  XSetWindowBackground(d, root, 0x2b3a4a);
  XClearWindow(d, root);
  GC gc = XCreateGC(d, root, 0, nullptr);
  Font font = XLoadFont(d, "fixed");
  XSetFont(d, gc, font);
  XFontStruct* metrics = XQueryFont(d, font);
  const int line_height = metrics ? metrics->ascent + metrics->descent : 13;
  const int ascent = metrics ? metrics->ascent : 10;
  const int descent = line_height - ascent;

  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0x101418;
  auto window = [&](int x, int y, int w, int h) {
    Window win = XCreateWindow(d, root, x, y, unsigned(w), unsigned(h), 0, int(depth), InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &attrs);
    XMapWindow(d, win);
    return win;
  };
  // The terminal scrolls in place (a copy within its own window); the
  // other windows never cross it, so nothing ever has to be drawn again.
  const int term_w = 740, term_h = height - kBarHeight - 40;
  Window term = window(10, kBarHeight + 20, term_w, term_h);
  // The editor: typed text on a light page, moving about to the right.
  const int ed_w = 720, ed_h = 460;
  Window editor = window(width - ed_w - 40, kBarHeight + 60, ed_w, ed_h);
  Pixmap ed_pix = XCreatePixmap(d, editor, ed_w, ed_h, depth);
  XSetForeground(d, gc, 0xf4f1ea);
  XFillRectangle(d, ed_pix, gc, 0, 0, ed_w, ed_h);
  Window chip = window(term_w + 20, height - 200, 260, 120);
  XSetGraphicsExposures(d, gc, False);
  XSync(d, False);

  const char* typed = "The key is sk-live-4f9a2c7e1b and the mail goes to ops@example.org; "
                      "press Save, then run make -j4 && ./bench again.  ";
  const size_t typed_len = std::strlen(typed);
  int scroll = 0, ed_x = 0, ed_y = 0, next_line = 0;
  size_t typed_at = 0;
  int caret_x = 12, caret_y = 30;
  bool pressed = false;
  for (unsigned frame = 1;; ++frame) {
    // Scroll the terminal by 3 rows and draw what comes in at the bottom.
    constexpr int kStep = 2;
    XCopyArea(d, term, term, gc, 0, kStep, unsigned(term_w), unsigned(term_h - kStep), 0, 0);
    XSetForeground(d, gc, 0x101418);
    XFillRectangle(d, term, gc, 0, term_h - kStep, unsigned(term_w), kStep);
    scroll += kStep;
    if (scroll >= line_height) {
      scroll -= line_height;
      ++next_line;
    }
    // The newest line sits `scroll` rows above its final place; drawing
    // it (and the one above) again paints over what scrolled in.
    XSetBackground(d, gc, 0x101418);
    for (int k = 0; k < 2; ++k) {
      const std::string s = text_line(unsigned(next_line - k));
      XSetForeground(d, gc, k == 0 ? 0x9fe870 : 0xd0d8e0);
      const int y = term_h - scroll - k * line_height - descent;
      XDrawImageString(d, term, gc, 4, y, s.c_str(), int(s.size()));
    }

    // Type a character every sixth picture (10 a second at 60).
    if (frame % 6 == 0) {
      const char c = typed[typed_at++ % typed_len];
      KeySym sym = c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str());
      if (KeyCode code = sym ? XKeysymToKeycode(d, sym) : 0) {
        XTestFakeKeyEvent(d, code, True, 0);
        XTestFakeKeyEvent(d, code, False, 0);
      }
      XSetForeground(d, gc, 0x202020);
      XSetBackground(d, gc, 0xf4f1ea);
      XDrawImageString(d, ed_pix, gc, caret_x, caret_y, &c, 1);
      caret_x += 6;
      if (caret_x > ed_w - 20) {
        caret_x = 12;
        caret_y += line_height + 2;
        if (caret_y > ed_h - 10) {
          caret_y = 30;
          XSetForeground(d, gc, 0xf4f1ea);
          XFillRectangle(d, ed_pix, gc, 0, 0, ed_w, ed_h);
        }
      }
    }
    // A blinking caret, then the page to the window.
    XSetForeground(d, gc, (frame / 30) % 2 ? 0x202020 : 0xf4f1ea);
    XFillRectangle(d, ed_pix, gc, caret_x, caret_y - ascent, 2, unsigned(line_height));
    XCopyArea(d, ed_pix, editor, gc, 0, 0, ed_w, ed_h, 0, 0);

    // The windows move: the editor on a slow loop, the chip across below it.
    ed_x = int((frame / 2) % 380);
    ed_y = int((frame / 3) % 200);
    XMoveWindow(d, editor, width - ed_w - 40 - ed_x, kBarHeight + 60 + ed_y);
    XMoveWindow(d, chip, term_w + 20 + int((frame * 5) % unsigned(width - term_w - 300)), height - 200);
    XSetForeground(d, gc, 0x10000ul * ((frame * 3) & 255) + 0x6040);
    XFillRectangle(d, chip, gc, 0, 0, 260, 120);

    // The pointer wanders and clicks about once a second.
    const int px = 200 + int((frame * 7) % unsigned(width - 400));
    const int py = kBarHeight + 100 + int((frame * 3) % unsigned(height - kBarHeight - 200));
    XTestFakeMotionEvent(d, screen, px, py, 0);
    if (frame % 60 == 0 || (pressed && frame % 60 == 6)) {
      pressed = !pressed;
      XTestFakeButtonEvent(d, 1, pressed ? True : False, 0);
    }

    draw_number(d, root, gc, width, frame);
    XSync(d, False);
    drawn->store(frame);
    usleep(8'000);
  }
}


// Runs a program, its output thrown away when `quiet`.
inline pid_t spawn(const std::vector<std::string>& argv, bool quiet = true) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet && (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr))) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// A sound for the computer's sound to carry: a quiet tone with a click each
// second, played in a loop into the default sink.
inline std::filesystem::path write_tone(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "tone.raw";
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 48000 * 10; ++i) {
    float v = 0.1f * float(std::sin(2 * M_PI * 440.0 * i / 48000.0));
    if (i % 48000 < 480) v += 0.3f;
    for (int c = 0; c < 2; ++c)
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return path;
}

inline pid_t start_player(const std::filesystem::path& tone, const cpu_set_t* cpus) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (cpus) sched_setaffinity(0, sizeof *cpus, cpus);
  for (;;) {
    pid_t p = spawn({"pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2", tone.string()});
    int status;
    waitpid(p, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) usleep(100'000);
  }
}

// "0,1,4-5" as a core set; empty when it names none.
inline cpu_set_t parse_cpus(const std::string& list, int& count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  count = 0;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    const auto dash = item.find('-');
    const int from = std::atoi(item.c_str());
    const int to = dash == std::string::npos ? from : std::atoi(item.c_str() + dash + 1);
    for (int c = from; c <= to && c < CPU_SETSIZE; ++c)
      if (c >= 0 && !CPU_ISSET(c, &set)) {
        CPU_SET(c, &set);
        ++count;
      }
  }
  return set;
}

inline std::string cpu_list(const cpu_set_t& set) {
  std::string s;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// Runs `start` with the calling thread on `cpus` and ahead of the
// machine's other work (where allowed), so that what it forks inherits
// both, then puts the thread back as it was. On a shared machine a pinned
// source still meets its neighbours' threads on those cores.
template <typename F> void on_cores(const cpu_set_t* cpus, F&& start) {
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  const int nice_before = getpriority(PRIO_PROCESS, 0);
  if (cpus) sched_setaffinity(0, sizeof *cpus, cpus);
  if (setpriority(PRIO_PROCESS, 0, -10) != 0) std::fprintf(stderr, "the source runs at normal priority\n");
  start();
  sched_setaffinity(0, sizeof before, &before);
  setpriority(PRIO_PROCESS, 0, nice_before);
}

// The recorded screen's surroundings: a private display and, with sound, a
// private sound server playing the tone, all started on `cpus`.
struct Source {
  std::optional<testenv::Display> display;
  std::optional<testenv::Sound> sound;
  pid_t player = -1;

  bool start(const cpu_set_t* cpus, const std::filesystem::path& dir, bool with_sound, int width, int height) {
    on_cores(cpus, [&] {
      display.emplace(width, height);
      if (with_sound) {
        sound.emplace();
        if (sound->ok()) player = start_player(write_tone(dir), cpus);
      }
    });
    if (!display->ok()) std::fprintf(stderr, "Xvfb did not start\n");
    if (with_sound && !sound->ok()) std::fprintf(stderr, "the sound server did not start\n");
    return display->ok() && (!with_sound || sound->ok());
  }
  ~Source() {
    if (player > 0) {
      kill(player, SIGKILL);
      waitpid(player, nullptr, 0);
    }
  }
};

} // namespace bench_screen
