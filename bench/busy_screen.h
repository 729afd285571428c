// A screen for the recording benches to record, drawn by an X client of the
// bench's own on $DISPLAY: a terminal of dense text that scrolls a few rows
// every picture, an editor window that moves about while text is typed into
// it (XTest key presses, so the recorder's input log sees them too), a
// second small window that slides, and the pointer moving and clicking. The
// top rows show the picture's number as a Gray code, so that a recording's
// distinct pictures can be counted from its frames. Each picture differs
// from the one before, so a recorder that keeps up keeps every one. Beside
// it, the text screen: smoothed text as terminals and editors draw it.
//
// Also what both recording benches start around it: the display and sound
// server on cores of their own, and core lists. Header only; included after
// every other header, since Xlib's macros break some of them.
#pragma once

#include "testenv.h"
#include "text.h" // brennik_core

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
  static const char* words[] = {"static",      "const",  "auto",  "return", "frame", "picture", "encoder",
                                "while",       "for",    "int",   "if",     "else",  "slot",    "queue",
                                "std::vector", "size_t", "0x3f",  "{",      "}",     "();",     "->",
                                "+=",          "buffer", "width", "height"};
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

// A drawing child's connection, its root window and a GC on it; `d` is
// null in the bench's own process.
struct Drawing {
  Display* d = nullptr;
  int screen = 0;
  unsigned depth = 0;
  Window root = 0;
  GC gc = nullptr;
};
inline Drawing fork_root_drawing(const cpu_set_t* cpus, pid_t& pid) {
  Drawing out;
  out.d = fork_drawing(cpus, pid);
  if (!out.d) return out;
  out.screen = DefaultScreen(out.d);
  out.depth = unsigned(DefaultDepth(out.d, out.screen));
  out.root = RootWindow(out.d, out.screen);
  out.gc = XCreateGC(out.d, out.root, 0, nullptr);
  return out;
}

// An undecorated window of the drawing's own, mapped at once.
inline Window map_window(Display* d, Window root, unsigned depth, int x, int y, int w, int h,
                         unsigned long background) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = background;
  Window win = XCreateWindow(d, root, x, y, unsigned(w), unsigned(h), 0, int(depth), InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapWindow(d, win);
  return win;
}

// The busy screen, drawn as fast as every 8 ms until killed. `cpus`, when
// given, is where the child runs (the bench's source cores).
inline pid_t start_busy_screen(int width, int height, std::atomic<unsigned>* drawn, const cpu_set_t* cpus) {
  pid_t pid = -1;
  const Drawing drawing = fork_root_drawing(cpus, pid);
  if (!drawing.d) return pid;
  auto [d, screen, depth, root, gc] = drawing;
  XSetWindowBackground(d, root, 0x2b3a4a);
  XClearWindow(d, root);
  Font font = XLoadFont(d, "fixed");
  XSetFont(d, gc, font);
  XFontStruct* metrics = XQueryFont(d, font);
  const int line_height = metrics ? metrics->ascent + metrics->descent : 13;
  const int ascent = metrics ? metrics->ascent : 10;
  const int descent = line_height - ascent;

  auto window = [&](int x, int y, int w, int h) { return map_window(d, root, depth, x, y, w, h, 0x101418); };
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

// One line of smoothed text (FreeType through brennik_core) laid onto a
// 32-bit strip of `background`, as a terminal or an editor draws it.
struct TextStrip {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels; // 0x00RRGGBB, rows top to bottom

  TextStrip(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h)) {}

  void clear(uint32_t background) { std::fill(pixels.begin(), pixels.end(), background); }

  // Straight-alpha text over what the strip holds, its top left at (x, y).
  void draw(const std::string& text, float size, uint32_t rgb, int x, int y, const char* family) {
    brennik_core::TextSpec spec;
    spec.text = text;
    if (family) spec.family = family;
    spec.size = size;
    spec.color = {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
    auto image = brennik_core::render_text(spec);
    if (!image) return;
    for (int r = 0; r < int(image->height); ++r) {
      const int ty = y + r;
      if (ty < 0 || ty >= height) continue;
      for (int c = 0; c < int(image->width); ++c) {
        const int tx = x + c;
        if (tx < 0 || tx >= width) continue;
        const uint8_t* s = &image->rgba[(size_t(r) * image->width + size_t(c)) * 4];
        const unsigned a = s[3];
        if (a == 0) continue;
        uint32_t& d = pixels[size_t(ty) * size_t(width) + size_t(tx)];
        auto mix = [&](unsigned src, int shift) {
          return ((src * a + ((d >> shift) & 255) * (255 - a) + 127) / 255) << shift;
        };
        d = mix(s[0], 16) | mix(s[1], 8) | mix(s[2], 0);
      }
    }
  }

  void put(Display* d, Drawable target, GC gc, int x, int y) {
    XImage* image = XCreateImage(
        d, DefaultVisual(d, DefaultScreen(d)), unsigned(DefaultDepth(d, DefaultScreen(d))), ZPixmap, 0,
        reinterpret_cast<char*>(pixels.data()), unsigned(width), unsigned(height), 32, 0);
    if (!image) return;
    XPutImage(d, target, gc, image, 0, 0, x, y, unsigned(width), unsigned(height));
    image->data = nullptr; // the strip owns the pixels
    XDestroyImage(image);
  }
};

// A build log's line: a path, a step and a message, different for every `n`.
inline std::string log_line(unsigned n) {
  static const char* steps[] = {
      "Building CXX object", "Linking CXX executable",         "Compiling", "warning:", "note:", "[ OK ]",
      "[ RUN      ]",        "Scanning dependencies of target"};
  static const char* files[] = {"src/render/picture.cpp",      "src/export/export.cpp",
                                "src/media/frames.cpp",        "tests/render/frame_pass_test.cpp",
                                "src/gui/editor/timeline.cpp", "src/record/record.cpp",
                                "core/src/text.cpp",           "bench/export.cpp"};
  unsigned x = n * 2654435761u;
  x = x * 1103515245u + 12345u;
  std::string s =
      "[" + std::to_string(n % 1000 / 10) + "%] " + steps[(x >> 16) % 8] + " " + files[(x >> 8) % 8] + ".o";
  if ((x >> 20) % 3 == 0)
    s += "  -- unused variable 'frame_" + std::to_string(n % 97) + "' [-Wunused-variable]";
  return s;
}

// The screen of real use: smoothed (anti-aliased) text as terminals and
// editors draw it, on a desktop wallpaper. A terminal prints a build log a
// line every fourth picture in 14 px DejaVu Sans Mono and scrolls by whole
// lines; an editor in 16 px shows code with a gutter of line numbers, typed
// into ten characters a second (XTest key presses) and paged every 20
// lines; a file list in 13 px sans; the pointer moves and clicks. The top
// rows carry the picture's number as the busy screen's do. Only what
// changed is sent to the server, as a real client does.
inline pid_t start_text_screen(int width, int height, std::atomic<unsigned>* drawn, const cpu_set_t* cpus) {
  pid_t pid = -1;
  const Drawing drawing = fork_root_drawing(cpus, pid);
  if (!drawing.d) return pid;
  auto [d, screen, depth, root, gc] = drawing;
  XSetGraphicsExposures(d, gc, False);
  // The wallpaper: a soft diagonal gradient, sent once.
  {
    TextStrip wall(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const unsigned t = unsigned(x + y) * 255u / unsigned(width + height);
        wall.pixels[size_t(y) * size_t(width) + size_t(x)] =
            (unsigned(40 + t / 3) << 16) | (unsigned(60 + t / 4) << 8) | unsigned(90 + t / 5);
      }
    wall.put(d, root, gc, 0, 0);
  }
  auto window = [&](int x, int y, int w, int h, unsigned long bg) {
    return map_window(d, root, depth, x, y, w, h, bg);
  };
  constexpr const char* mono = "DejaVu Sans Mono";
  constexpr uint32_t term_bg = 0x1e1e2e, editor_bg = 0xfafafa, list_bg = 0xeef0f3;
  const int top = kBarHeight + 16;
  const int term_w = 900, term_h = height - top - 24, term_line = 18;
  Window term = window(12, top, term_w, term_h, term_bg);
  const int list_w = 220, ed_w = width - term_w - list_w - 48, ed_h = 620, ed_line = 22;
  const int ed_x = 12 + term_w + 12 + list_w + 12;
  Window list = window(12 + term_w + 12, top, list_w, ed_h, list_bg);
  Window editor = window(ed_x, top, ed_w, ed_h, editor_bg);
  XSync(d, False);

  // The file list, drawn once.
  {
    TextStrip strip(list_w, ed_h);
    strip.clear(list_bg);
    static const char* names[] = {"bench/",
                                  "  busy_screen.h",
                                  "  export.cpp",
                                  "core/",
                                  "  src/",
                                  "    text.cpp",
                                  "    fonts.cpp",
                                  "tavlio/",
                                  "  src/",
                                  "    export/",
                                  "      export.cpp",
                                  "    render/",
                                  "      picture.cpp",
                                  "      frame_pass.cpp",
                                  "    media/",
                                  "      frames.cpp",
                                  "  tests/",
                                  "README.md",
                                  "CMakeLists.txt"};
    int y = 8;
    for (const char* name : names) {
      strip.draw(name, 13, name[std::strlen(name) - 1] == '/' ? 0x3050a0 : 0x303640, 10, y, "DejaVu Sans");
      y += 20;
    }
    strip.put(d, list, gc, 0, 0);
  }
  // The editor's code, one strip a line; the typed line is drawn again for
  // every character.
  const int gutter = 56, ed_rows = (ed_h - 16) / ed_line;
  static const char* code[] = {
      "// The frame's interior, drawn from the plan's areas.",
      "void draw_interior(const Plan& plan, Picture& out) {",
      "  for (const Area& area : plan.areas) {",
      "    if (!area.visible(out.time)) continue;",
      "    const Rect r = area.rect.clipped(out.bounds());",
      "    out.fill(r, area.colour, area.strength * 0.5f);",
      "  }",
      "  return;  // 0x3f 'done'",
      "}",
  };
  TextStrip row(ed_w, ed_line);
  auto editor_line = [&](int index, int slot, const std::string& text, bool typed) {
    row.clear(editor_bg);
    row.draw(std::to_string(index + 1), 15, 0x9aa0a8, 8, 2, mono);
    row.draw(text, 16, typed ? 0x1f2328 : (text.rfind("//", 2) != std::string::npos ? 0x6a737d : 0x24292e),
             gutter, 2, mono);
    row.put(d, editor, gc, 0, 8 + slot * ed_line);
  };
  auto editor_page = [&](int first) {
    XClearWindow(d, editor);
    for (int i = 0; i < ed_rows - 1; ++i)
      editor_line(first + i, i, code[(first + i) % 9], false);
  };
  int page = 0;
  editor_page(page);

  const char* typed = "  const float key = 0.25f; // sk-live-4f9a2c7e1b to ops@example.org";
  const size_t typed_len = std::strlen(typed);
  std::string line;
  int typed_row = ed_rows - 1;
  TextStrip term_row(term_w, term_line);
  unsigned printed = 0;
  bool pressed = false;
  for (unsigned frame = 1;; ++frame) {
    // The terminal prints a line every fourth picture and scrolls a line.
    if (frame % 4 == 0) {
      XCopyArea(d, term, term, gc, 0, term_line, unsigned(term_w), unsigned(term_h - term_line), 0, 0);
      term_row.clear(term_bg);
      const std::string s = log_line(printed++);
      const uint32_t colour = s.find("warning") != std::string::npos ? 0xf9e2af
                              : s.find("OK") != std::string::npos    ? 0xa6e3a1
                                                                     : 0xcdd6f4;
      term_row.draw(s, 14, colour, 6, 1, mono);
      term_row.put(d, term, gc, 0, term_h - term_line);
    }
    // Typing: a character every sixth picture, a new page every 20 lines.
    if (frame % 6 == 0) {
      const char c = typed[line.size() % typed_len];
      KeySym sym = c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str());
      if (KeyCode kc = sym ? XKeysymToKeycode(d, sym) : 0) {
        XTestFakeKeyEvent(d, kc, True, 0);
        XTestFakeKeyEvent(d, kc, False, 0);
      }
      line += c;
      editor_line(page + typed_row, typed_row, line + ((frame / 30) % 2 ? "|" : ""), true);
      if (line.size() >= typed_len) {
        line.clear();
        page += ed_rows - 1;
        editor_page(page);
      }
    }
    // The pointer wanders over the editor and clicks about once a second.
    const int px = ed_x + 40 + int((frame * 7) % unsigned(ed_w - 80));
    const int py = top + 40 + int((frame * 3) % unsigned(ed_h - 80));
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

  bool start(const cpu_set_t* cpus, const std::filesystem::path& dir, bool with_sound, int width,
             int height) {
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
