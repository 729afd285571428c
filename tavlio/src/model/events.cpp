/*
 * Reads and writes the recording's events as JSON, one object per line. Reading splits the text
 * into lines, and the codec collects each object's members into slots before the tag decides which
 * of them read_kind uses. Lines that do not parse are skipped, while write failures are reported.
 * Saving sends the lines through a buffered stream into a new file that takes the place of
 * events.jsonl only at commit. The name tables serve both directions, so their order has to match
 * the enums and the event variant.
 */
#include "model/events.h"

#include "fileio.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace json = base::json;

namespace tavlio {
namespace {

// The position is the MouseButton value: choice casts an index to the enum, and mouse_button_name
// indexes with it.
constexpr std::array<std::string_view, 3> button_names = {"left", "right", "middle"};
constexpr std::array<std::string_view, 13> cursor_names = {
    "arrow",       "text",        "hand", "wait",        "cross",  "resize_h", "resize_v",
    "resize_nwse", "resize_nesw", "move", "not_allowed", "hidden", "other"};
// Tags in the order of the alternatives of Event::Kind.
constexpr std::array<std::string_view, 8> tag_names = {"move",     "cursor", "down",  "up",
                                                       "shortcut", "typing", "pause", "resume"};

// The keys any kind can have; a line's members are sorted into these slots
// before its tag is known, since the tag may come last.
enum Key { KeyE, KeyT, KeyX, KeyY, KeyB, KeyKind, KeyImage, KeyKeys, KeyCount };
constexpr std::array<std::string_view, KeyCount> key_names = {"e", "t",    "x",     "y",
                                                              "b", "kind", "image", "keys"};

// Holds the last value read for a key and how often the key came, so that missing and repeated
// fields can be told apart later.
struct Slot {
  json::Value value;
  int count = 0;
};
using Slots = std::array<Slot, KeyCount>;

template <typename Names> std::optional<size_t> name_index(const Names& names, const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == v.as_string()) return i;
  return std::nullopt;
}

// Reads the kind's fields from the slots; an error text names what is wrong.
class Fields {
public:
  Fields(json::Reader& r, Slots& slots) : r_(r), slots_(slots) {}

  // Passes only when the key came exactly once; the other readers call it before they touch the
  // value.
  base::Status one(Key key) {
    const Slot& s = slots_[key];
    const std::string name(key_names[key]);
    if (s.count == 0) return base::fail(r_.error("missing field `" + name + "`"));
    if (s.count > 1) return base::fail(r_.error("duplicate field `" + name + "`"));
    return {};
  }

  // Reads at 64 bits and then checks the range of the target type, so nothing is silently
  // narrowed: 3,000,000,000 fits in 64 bits but is refused for an int32_t. Signed and unsigned
  // targets take separate paths because the top half of uint64_t does not fit in int64_t.
  template <typename I> base::Status integer(Key key, I& out) {
    TRY_STATUS(one(key));
    const json::Value& v = slots_[key].value;
    if constexpr (std::is_signed_v<I>) {
      auto i = v.is_integer() ? v.as_int64() : std::nullopt;
      if (!i || *i < std::numeric_limits<I>::min() || *i > std::numeric_limits<I>::max()) return bad(key);
      out = static_cast<I>(*i);
    } else {
      auto u = v.is_integer() ? v.as_uint64() : std::nullopt;
      if (!u || *u > std::numeric_limits<I>::max()) return bad(key);
      out = static_cast<I>(*u);
    }
    return {};
  }

  template <typename E, typename Names> base::Status choice(Key key, const Names& names, E& out) {
    TRY_STATUS(one(key));
    auto i = name_index(names, slots_[key].value);
    if (!i) return bad(key);
    out = static_cast<E>(*i);
    return {};
  }

  base::Status text(Key key, std::string& out) {
    TRY_STATUS(one(key));
    if (!slots_[key].value.is_string()) return bad(key);
    out = slots_[key].value.as_string();
    return {};
  }

  // Missing and null both mean absent.
  base::Status optional_unsigned(Key key, std::optional<uint32_t>& out) {
    out.reset();
    // A repeated key does not take this way out, so it reaches integer and is refused as a
    // duplicate even when its value is null.
    if (slots_[key].count == 0 || (slots_[key].count == 1 && slots_[key].value.is_null())) return {};
    uint32_t v = 0;
    TRY_STATUS(integer(key, v));
    out = v;
    return {};
  }

private:
  base::Status bad(Key key) {
    return base::fail(r_.error("invalid value for `" + std::string(key_names[key]) + "`"));
  }
  json::Reader& r_;
  Slots& slots_;
};

// Cuts a label after kMaxKeyLabelChars characters, never inside one.
void cut_label(std::string& label) {
  // A character takes at least one byte, so a label with no more bytes than the limit cannot have
  // too many characters.
  if (label.size() <= kMaxKeyLabelChars) return;
  size_t count = 0;
  for (size_t i = 0; i < label.size(); ++i) {
    // Continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(label[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of each character. Were the limit 2, "aéb" (4 bytes) would count a
    // and é, find the count at 2 on b at index 3, and keep the 3 bytes before it.
    if (count++ == kMaxKeyLabelChars) {
      label.resize(i);
      return;
    }
  }
}

// `tag` is an index into tag_names, so the case numbers follow that table. `out` is assigned only
// after all fields have been read, so a failure leaves it as it was.
base::Status read_kind(Fields& f, size_t tag, Event& out) {
  switch (tag) {
  case 0: {
    Event::Move m;
    TRY_STATUS(f.integer(KeyT, m.t));
    TRY_STATUS(f.integer(KeyX, m.x));
    TRY_STATUS(f.integer(KeyY, m.y));
    out = m;
    return {};
  }
  case 1: {
    Event::Cursor c;
    TRY_STATUS(f.integer(KeyT, c.t));
    TRY_STATUS(f.choice(KeyKind, cursor_names, c.kind));
    TRY_STATUS(f.optional_unsigned(KeyImage, c.image));
    out = c;
    return {};
  }
  case 2:
  case 3: {
    // Presses and releases have the same fields, so both are read as a Down and a release is
    // copied over at the end.
    Event::Down d;
    TRY_STATUS(f.integer(KeyT, d.t));
    TRY_STATUS(f.integer(KeyX, d.x));
    TRY_STATUS(f.integer(KeyY, d.y));
    TRY_STATUS(f.choice(KeyB, button_names, d.b));
    if (tag == 2)
      out = d;
    else
      out = Event::Up{d.t, d.x, d.y, d.b};
    return {};
  }
  case 4: {
    Event::Shortcut s;
    TRY_STATUS(f.integer(KeyT, s.t));
    TRY_STATUS(f.text(KeyKeys, s.keys));
    cut_label(s.keys);
    out = std::move(s);
    return {};
  }
  // Takes tags 5, 6 and 7, which carry only a time; the codec has already refused names outside
  // the table.
  default: {
    int64_t t = 0;
    TRY_STATUS(f.integer(KeyT, t));
    if (tag == 5)
      out = Event::Typing{t};
    else if (tag == 6)
      out = Event::Pause{t};
    else
      out = Event::Resume{t};
    return {};
  }
  }
}

} // namespace

std::string_view mouse_button_name(MouseButton b) { return button_names[static_cast<size_t>(b)]; }
std::string_view cursor_kind_name(CursorKind k) { return cursor_names[static_cast<size_t>(k)]; }

std::string event_line(const Event& event) {
  json::Writer w(json::Writer::Form::Compact);
  json::write(w, event);
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

// Gives none for any fault instead of an error, which lets next_event_line step over a bad line.
// The UTF-8 check comes first because cut_label finds characters by their lead bytes.
std::optional<Event> parse_event_line(std::string_view line) {
  if (!json::check_utf8(line)) return std::nullopt;
  auto event = json::from_text<Event>(line);
  if (!event) return std::nullopt;
  return std::move(*event);
}

base::Status write_event_lines(std::FILE* sink, std::span<const Event> events) {
  for (const Event& event : events) {
    const std::string line = event_line(event);
    // Cleared so that an old error is not reported for this write; EIO stands in when fwrite sets
    // none.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), sink) != line.size())
      return base::fail(base::os_error(errno ? errno : EIO));
  }
  return {};
}

base::Status save_events(const std::filesystem::path& folder, std::span<const Event> events) {
  // Over the live copy the recorder kept while recording, in one rename.
  base::NewFile made = TRY(base::NewFile::create(folder / "events.jsonl"));
  // fclose closes the descriptor it was given, so the stream gets a duplicate and `made` keeps its
  // own for the commit.
  const int fd = ::fcntl(made.fd(), F_DUPFD_CLOEXEC, 0);
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!file) {
    // Saved before close, which may change errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return base::fail(base::os_error(err));
  }
  // The log's own buffer size: a recording's events go out in 8 KiB writes.
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  // The result is checked only after fclose, so the stream is closed on failure too.
  auto written = write_event_lines(file, events);
  errno = 0;
  // The last buffer goes out at close; its failure is a failed save too.
  const bool closed = std::fclose(file) == 0;
  if (!written) return written;
  if (!closed) return base::fail(base::os_error(errno ? errno : EIO));
  // Reached only when both the writing and the closing succeeded, so a partly written log never
  // replaces the old one.
  return made.commit(base::Durability::Synced);
}

// The position moves past a line before that line is parsed, so a bad line is passed once and the
// loop always ends. Empty lines fail to parse and are skipped the same way.
std::optional<Event> next_event_line(EventLines& lines) {
  while (lines.pos < lines.text.size()) {
    const size_t start = lines.pos;
    size_t end = lines.text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last line without a newline is still tried.
      end = lines.text.size();
      lines.pos = end;
    } else {
      lines.pos = end + 1;
      // For "{}\r\n" the newline is at 3, so `end` steps back to 2 and the carriage return is left
      // out, while the position is already 4.
      if (end > start && lines.text[end - 1] == '\r') --end;
    }
    if (auto event = parse_event_line(lines.text.substr(start, end - start))) return event;
  }
  return std::nullopt;
}

std::vector<Event> parse_event_lines(std::string_view text) {
  std::vector<Event> events;
  EventLines lines{text};
  while (auto event = next_event_line(lines))
    events.push_back(std::move(*event));
  return events;
}

} // namespace tavlio

namespace base::json {

Status Codec<tavlio::Event>::read(Reader& r, tavlio::Event& out) {
  using namespace tavlio;
  TRY_STATUS(r.begin_object("an event object"));
  Slots slots;
  while (auto key = TRY(r.next_key())) {
    size_t k = 0;
    while (k < KeyCount && key_names[k] != *key)
      ++k;
    if (k == KeyCount) {
      // Unknown members are passed over, so a line with extra keys still reads.
      TRY_STATUS(r.skip_value());
      continue;
    }
    slots[k].value = TRY(r.read_value());
    // A repeat overwrites the value, but the count makes Fields::one refuse it. A repeated key
    // that the event's kind does not use goes unnoticed.
    ++slots[k].count;
  }
  TRY_STATUS(r.end_object());
  Fields fields(r, slots);
  TRY_STATUS(fields.one(KeyE));
  auto tag = name_index(tag_names, slots[KeyE].value);
  if (!tag) return fail(r.error("unknown event tag"));
  return read_kind(fields, *tag, out);
}

void Codec<tavlio::Event>::write(Writer& w, const tavlio::Event& event) {
  using namespace tavlio;
  w.begin_object();
  w.key("e");
  // The variant's index picks the tag, so a new alternative needs its name at the same place in
  // tag_names.
  w.string(tag_names[event.value.index()]);
  w.key("t");
  w.integer(event.t());
  auto position = [&](int32_t x, int32_t y) {
    w.key("x");
    w.integer(x);
    w.key("y");
    w.integer(y);
  };
  if (auto* m = event.as<Event::Move>()) position(m->x, m->y);
  if (auto* c = event.as<Event::Cursor>()) {
    w.key("kind");
    w.string(cursor_kind_name(c->kind));
    // Left out when absent, which optional_unsigned reads back as absent.
    if (c->image) {
      w.key("image");
      w.unsigned_integer(*c->image);
    }
  }
  if (auto* d = event.as<Event::Down>()) {
    position(d->x, d->y);
    w.key("b");
    w.string(mouse_button_name(d->b));
  }
  if (auto* u = event.as<Event::Up>()) {
    position(u->x, u->y);
    w.key("b");
    w.string(mouse_button_name(u->b));
  }
  if (auto* s = event.as<Event::Shortcut>()) {
    w.key("keys");
    w.string(s->keys);
  }
  w.end_object();
}

} // namespace base::json
