// The JSON reader and writer of every stored document.
//
// Reading follows one set of rules with exact error texts ("missing field
// `start` at line 3 column 1"); writing has a pretty form (two-space indent,
// no final newline) and a compact form. A record is declared once, by its
// fields in order, and both its reader and its writer follow from that:
//
//   struct Span { int64_t start = 0; int64_t end = 0; };
//   template <> struct base::json::Record<Span> {
//     static constexpr const char* name = "Span";
//     static constexpr auto fields = std::make_tuple(
//         base::json::required("start", &Span::start),
//         base::json::required("end", &Span::end));
//   };
//
//   Result<Span> s = base::json::from_text<Span>(text);
//   std::string t = base::json::to_pretty(span);
//
// Fields made with `optional_field` keep the value the record's default
// member initialiser gives when the key is absent. Choices without data are
// declared with `Enum<T>` (their CamelCase names in order); other types get
// their own `Codec<T>` built on `Reader` and `Writer`. A table that misses a
// member of its struct, or names that are not the enumerators in order, do
// not compile.
//
// For documents read without a record type (model configuration, tokenizer
// files) `parse` gives a `Value` tree.
#pragma once

#include "error.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base::json {

// ---------------------------------------------------------------------------
// Value tree

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>; // keys in document order

class Value {
public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int64_t i) : v_(i) {}
  Value(uint64_t u) : v_(u) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float; }
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  double as_double() const;                // any number
  std::optional<int64_t> as_int64() const; // an integer that fits
  std::optional<uint64_t> as_uint64() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member of an object by key (the last one when a key repeats), or null.
  const Value* find(std::string_view key) const;
  // Element of an array, or null.
  const Value* at(size_t index) const;

private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// Reads one JSON value from the whole text.
Result<Value> parse(std::string_view text);

// Writes a value tree (floats as 64-bit shortest text).
std::string to_pretty(const Value& v);
std::string to_compact(const Value& v);

// ---------------------------------------------------------------------------
// Streaming reader and writer for declared types

// What was found where another kind was expected, for "invalid type" texts.
std::string describe_string(std::string_view s); // string "abc"
std::string describe_float(double d);            // floating point `1.5`
std::string describe_integer(int64_t i);         // integer `-3`
std::string describe_unsigned(uint64_t u);       // integer `3`

class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Errors carrying the current position: "{message} at line {} column {}".
  Error error(std::string_view message) const;      // after the last byte read
  Error peek_error(std::string_view message) const; // at the next byte

  // Skips white space and returns the next byte without taking it (0 at the end).
  char peek();
  void skip_whitespace();
  bool at_end();
  // After the top value: only white space may follow.
  Status finish();

  // Scalars. `expected` is the expected-type text of the caller's type.
  Status read_null(std::string_view expected);
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<uint64_t> read_unsigned(std::string_view expected, uint64_t max);
  Result<int64_t> read_signed(std::string_view expected, int64_t min, int64_t max);
  Result<double> read_number(std::string_view expected);

  // Arrays: begin, then next() before each element (false at the end), then end.
  Status begin_array(std::string_view expected);
  Result<bool> next_element();
  Status end_array();
  // Objects: begin, then next_key() before each member (nullopt at the end;
  // the colon is taken), the member's value, then end.
  Status begin_object(std::string_view expected);
  Result<std::optional<std::string>> next_key();
  // The same, the key seen in place: valid until the next call on the reader.
  Result<std::optional<std::string_view>> next_key_view();
  Status end_object();

  // Any valid JSON value, thrown away.
  Status skip_value();
  // When the next value is an array of fewer than `needed` values, takes it
  // and fails with "invalid length {values}, expected {expected}" after its
  // closing bracket, whatever the values; otherwise takes nothing.
  Status check_array_length(size_t needed, std::string_view expected);
  // The "invalid type: {found}, expected {expected}" error for the value at
  // hand: the value is taken (a scalar) or peeked (an array or object).
  Error invalid_type(std::string_view expected);
  // "expected value" at the next byte, or the syntax error found there.
  Error expected_value_error();
  // Errors raised after a value was read take the position of its end.
  Error at_position(std::string_view message) const { return error(message); }

  size_t position() const { return pos_; }

  // Reads one value into a tree.
  Result<Value> read_value();

private:
  friend struct ReaderAccess;
  Result<std::string> parse_string_body();
  Result<Value> parse_number();
  Status enter();
  void leave() { --depth_; }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<bool> first_; // per open array/object: no element read yet
  std::string key_;         // a key that held escapes, decoded
};

class Writer {
public:
  enum class Form { Pretty, Compact };
  explicit Writer(Form form) : form_(form) {}

  void null();
  void boolean(bool b);
  void integer(int64_t i);
  void unsigned_integer(uint64_t u);
  void f32(float f); // shortest text; whole values keep ".0"; non-finite as null
  void f64(double d);
  void string(std::string_view s);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void element(); // before each element
  void end_array();

  // A write can fail only for a path that is not valid UTF-8.
  void set_error(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<Error>& error() const { return error_; }

  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

private:
  void newline_indent();
  Form form_;
  std::string out_;
  std::vector<bool> has_items_;
  std::optional<Error> error_;
};

// Shortest text of floats as the writer gives them ("1.0", "1e-7", "0.25").
std::string format_f32(float f);
std::string format_f64(double d);

// ---------------------------------------------------------------------------
// Declarations

// Specialise for each record type: `name` ("Span") and `fields`.
template <typename T> struct Record;

// Specialise for each choice without data: `names` in declaration order,
// the enumerators being 0, 1, 2 ... in the same order.
template <typename T> struct Enum;

// Specialise for types with their own rules (choices with data, event lines).
template <typename T, typename = void> struct Codec;

enum class Presence { Required, Defaulted };

template <typename T, typename M> struct Field {
  const char* name;
  M T::*member;
  Presence presence;
};

template <typename T, typename M> constexpr Field<T, M> required(const char* name, M T::*member) {
  return {name, member, Presence::Required};
}
template <typename T, typename M> constexpr Field<T, M> optional_field(const char* name, M T::*member) {
  return {name, member, Presence::Defaulted};
}

// ---------------------------------------------------------------------------
// Entry points

template <typename T> Status read(Reader& r, T& out) { return Codec<T>::read(r, out); }
template <typename T> void write(Writer& w, const T& v) { Codec<T>::write(w, v); }

// Reads a whole document as T.
template <typename T> Result<T> from_text(std::string_view text) {
  Reader r(text);
  T out{};
  TRY_STATUS(read(r, out));
  TRY_STATUS(r.finish());
  return out;
}

// The document text of a value, or the path error.
template <typename T> Result<std::string> to_text(const T& v, Writer::Form form) {
  Writer w(form);
  write(w, v);
  if (w.error()) return fail(*w.error());
  return w.take();
}
template <typename T> Result<std::string> to_pretty(const T& v) { return to_text(v, Writer::Form::Pretty); }
template <typename T> Result<std::string> to_compact(const T& v) { return to_text(v, Writer::Form::Compact); }

// Checks that the text is valid UTF-8 ("stream did not contain valid UTF-8").
Status check_utf8(std::string_view text);

// Choices with data: {"Gradient": 3}, or a plain string for the variants
// without data. `begin_choice` reads the variant's name; when `has_data` the
// reader stands at the data value: read it (or `read_null("unit")` for a
// variant without data), then call `end_choice`.
struct ChoiceStart {
  size_t index = 0;
  bool has_data = false;
};
Result<ChoiceStart> begin_choice(Reader& r, const char* const* names, size_t count);
Status end_choice(Reader& r);
// Writes {"name": <data>} with `data` called to write the value.
template <typename F> void write_choice(Writer& w, const char* name, F&& data) {
  w.begin_object();
  w.key(name);
  data();
  w.end_object();
}

// ---------------------------------------------------------------------------
// Codecs of the scalar and container types

namespace detail {
template <typename T>
inline constexpr bool is_unsigned_int =
    std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
template <typename T> inline constexpr bool is_signed_int = std::is_integral_v<T>&& std::is_signed_v<T>;
template <typename T> constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "i32";
  else
    return "i64";
}
template <typename T, typename = void> struct has_record : std::false_type {};
template <typename T> struct has_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};
template <typename T, typename = void> struct has_enum : std::false_type {};
template <typename T> struct has_enum<T, std::void_t<decltype(Enum<T>::names)>> : std::true_type {};

// "unknown variant `X`, expected one of `A`, `B`" and its shorter forms.
std::string unknown_variant(std::string_view found, const char* const* names, size_t count);
std::string unknown_field_list(const char* const* names, size_t count);
Status read_enum_index(Reader& r, const char* const* names, size_t count, size_t& index);
} // namespace detail

template <> struct Codec<bool> {
  static Status read(Reader& r, bool& v) {
    v = TRY(r.read_bool());
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <typename T> struct Codec<T, std::enable_if_t<detail::is_unsigned_int<T>>> {
  static Status read(Reader& r, T& v) {
    v = static_cast<T>(TRY(r.read_unsigned(detail::int_name<T>(), std::numeric_limits<T>::max())));
    return {};
  }
  static void write(Writer& w, T v) { w.unsigned_integer(v); }
};

template <typename T> struct Codec<T, std::enable_if_t<detail::is_signed_int<T>>> {
  static Status read(Reader& r, T& v) {
    v = static_cast<T>(TRY(
        r.read_signed(detail::int_name<T>(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
    return {};
  }
  static void write(Writer& w, T v) { w.integer(v); }
};

// The nearest 32-bit value; beyond the 32-bit range the largest finite one,
// so that what is read can be written and read again.
float to_f32(double d);

template <> struct Codec<float> {
  static Status read(Reader& r, float& v) {
    v = to_f32(TRY(r.read_number("f32")));
    return {};
  }
  static void write(Writer& w, float v) { w.f32(v); }
};

template <> struct Codec<double> {
  static Status read(Reader& r, double& v) {
    v = TRY(r.read_number("f64"));
    return {};
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <> struct Codec<std::string> {
  static Status read(Reader& r, std::string& v) {
    v = TRY(r.read_string());
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <> struct Codec<std::filesystem::path> {
  static Status read(Reader& r, std::filesystem::path& v);
  static void write(Writer& w, const std::filesystem::path& v);
};

template <typename T> struct Codec<std::optional<T>> {
  static Status read(Reader& r, std::optional<T>& v) {
    if (r.peek() == 'n') {
      TRY_STATUS(r.read_null("option"));
      v.reset();
      return {};
    }
    T inner{};
    TRY_STATUS(json::read(r, inner));
    v = std::move(inner);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      json::write(w, *v);
    else
      w.null();
  }
};

template <typename T> struct Codec<std::vector<T>> {
  static Status read(Reader& r, std::vector<T>& v) {
    v.clear();
    TRY_STATUS(r.begin_array("a sequence"));
    while (TRY(r.next_element())) {
      T item{};
      TRY_STATUS(json::read(r, item));
      v.push_back(std::move(item));
    }
    return r.end_array();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) {
      w.element();
      json::write(w, item);
    }
    w.end_array();
  }
};

namespace detail {
// The reader stands at the closing bracket of an array that ended after
// `got` values: takes the bracket and gives the invalid-length error there.
Error invalid_length(Reader& r, size_t got, std::string_view expected);
std::string array_expected(size_t n);
std::string tuple_expected(size_t n);
} // namespace detail

template <typename T, size_t N> struct Codec<std::array<T, N>> {
  static Status read(Reader& r, std::array<T, N>& v) {
    static const std::string expected = detail::array_expected(N);
    TRY_STATUS(r.begin_array(expected));
    for (size_t i = 0; i < N; ++i) {
      if (!TRY(r.next_element())) return tl::unexpected(detail::invalid_length(r, i, expected));
      TRY_STATUS(json::read(r, v[i]));
    }
    return r.end_array();
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& item : v) {
      w.element();
      json::write(w, item);
    }
    w.end_array();
  }
};

template <typename... Ts> struct Codec<std::tuple<Ts...>> {
  static Status read(Reader& r, std::tuple<Ts...>& v) {
    static const std::string expected = detail::tuple_expected(sizeof...(Ts));
    TRY_STATUS(r.begin_array(expected));
    Status st;
    size_t i = 0;
    auto one = [&](auto& elem) {
      if (!st) return;
      auto more = r.next_element();
      if (!more) {
        st = tl::unexpected(more.error());
        return;
      }
      if (!*more) {
        st = tl::unexpected(detail::invalid_length(r, i, expected));
        return;
      }
      st = json::read(r, elem);
      ++i;
    };
    std::apply([&](auto&... elems) { (one(elems), ...); }, v);
    if (!st) return st;
    return r.end_array();
  }
  static void write(Writer& w, const std::tuple<Ts...>& v) {
    w.begin_array();
    std::apply([&](const auto&... elems) { ((w.element(), json::write(w, elems)), ...); }, v);
    w.end_array();
  }
};

template <typename A, typename B> struct Codec<std::pair<A, B>> {
  static Status read(Reader& r, std::pair<A, B>& v) {
    std::tuple<A, B> t;
    TRY_STATUS((Codec<std::tuple<A, B>>::read(r, t)));
    v = {std::move(std::get<0>(t)), std::move(std::get<1>(t))};
    return {};
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    Codec<std::tuple<A, B>>::write(w, std::tuple<const A&, const B&>(v.first, v.second));
  }
};

template <typename A, typename B> struct Codec<std::tuple<const A&, const B&>> {
  static void write(Writer& w, const std::tuple<const A&, const B&>& v) {
    w.begin_array();
    w.element();
    json::write(w, std::get<0>(v));
    w.element();
    json::write(w, std::get<1>(v));
    w.end_array();
  }
};

// ---------------------------------------------------------------------------
// Guards, checked where a record's or a choice's codec is first used: a
// field table names every member of its struct once, and a choice's names
// are its enumerators in order, so a new member or variant cannot be
// silently left out of the documents.

namespace detail {

// Stands for any value in an aggregate initialisation; unevaluated only.
struct AnyMember {
  template <typename U> operator U() const;
};

template <typename T, size_t... I> constexpr bool takes_values(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}

// How many values the aggregate T takes: one per member (a C array member
// takes one per element).
template <typename T, size_t N = 0> constexpr size_t member_count() {
  if constexpr (takes_values<T>(std::make_index_sequence<N + 1>{}))
    return member_count<T, N + 1>();
  else
    return N;
}

template <typename F> struct field_owner;
template <typename T, typename M> struct field_owner<Field<T, M>> { using type = T; };

template <typename A, typename B> constexpr bool same_member(const A& a, const B& b) {
  if constexpr (std::is_same_v<A, B>)
    return a.member == b.member;
  else
    return false;
}

constexpr bool same_text(const char* a, const char* b) { return std::string_view(a) == std::string_view(b); }

// The struct whose members a record's fields point to.
template <typename T>
using record_owner =
    typename field_owner<std::tuple_element_t<0, std::decay_t<decltype(Record<T>::fields)>>>::type;

template <typename T> constexpr bool fields_share_owner() {
  return std::apply(
      [](const auto&... f) {
        return (std::is_same_v<typename field_owner<std::decay_t<decltype(f)>>::type, record_owner<T>> &&
                ...);
      },
      Record<T>::fields);
}

template <typename T> constexpr bool fields_are_distinct() {
  return std::apply(
      [](const auto&... a) {
        auto count_equal = [&](const auto& x) {
          return ((same_member(x, a) || same_text(x.name, a.name) ? 1 : 0) + ...);
        };
        return ((count_equal(a) == 1) && ...);
      },
      Record<T>::fields);
}

template <typename T> constexpr bool fields_cover_members() {
  return member_count<record_owner<T>>() == std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;
}

// The compiler's text for a template argument, which names the enumerator
// ("tavlio::Theme::Dark") or shows a cast ("(tavlio::Theme)3") for a value
// that names none (GCC and Clang alike; a scope may itself hold parentheses,
// "(anonymous namespace)::Theme::Dark").
template <auto V> constexpr std::string_view value_text() { return __PRETTY_FUNCTION__; }

template <typename E, size_t V> constexpr std::string_view enumerator_name() {
  std::string_view text = value_text<static_cast<E>(V)>();
  text.remove_prefix(text.find("V = ") + 4);
  text = text.substr(0, text.find_first_of(";]"));
  const size_t close = text.rfind(')');
  if (close != std::string_view::npos &&
      text.find_first_not_of("-0123456789", close + 1) == std::string_view::npos)
    return {};
  return text.substr(text.rfind(':') + 1);
}

// Stored names may differ from the enumerators in case and underscores only
// ("resize_nwse" for ResizeNwse).
constexpr bool same_name(std::string_view stored, std::string_view enumerator) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  size_t i = 0, j = 0;
  while (true) {
    while (i < stored.size() && stored[i] == '_')
      ++i;
    while (j < enumerator.size() && enumerator[j] == '_')
      ++j;
    if (i == stored.size() || j == enumerator.size()) return i == stored.size() && j == enumerator.size();
    if (lower(stored[i++]) != lower(enumerator[j++])) return false;
  }
}

template <typename E> constexpr bool names_match_enumerators() {
  constexpr size_t count = std::tuple_size_v<std::decay_t<decltype(Enum<E>::names)>>;
  return []<size_t... I>(std::index_sequence<I...>) {
    return (same_name(Enum<E>::names[I], enumerator_name<E, I>()) && ...) &&
           enumerator_name<E, count>().empty();
  }
  (std::make_index_sequence<count>{});
}

} // namespace detail

// Choices without data: a string naming the variant.
template <typename T> struct Codec<T, std::enable_if_t<detail::has_enum<T>::value>> {
  static_assert(detail::names_match_enumerators<T>(),
                "json::Enum: the names must be the enumerators, all of them, in declaration order");
  static Status read(Reader& r, T& v) {
    size_t index = 0;
    TRY_STATUS(detail::read_enum_index(r, Enum<T>::names.data(), Enum<T>::names.size(), index));
    v = static_cast<T>(index);
    return {};
  }
  static void write(Writer& w, T v) { w.string(Enum<T>::names[static_cast<size_t>(v)]); }
};

namespace detail {
// The values an array form must hold: through the last required field.
template <typename Fields> constexpr size_t array_needs(const Fields& fields) {
  size_t needed = 0, i = 0;
  std::apply([&](const auto&... f) { ((++i, needed = f.presence == Presence::Required ? i : needed), ...); },
             fields);
  return needed;
}
} // namespace detail

// Records: an object of their fields in order, or an array of the values.
template <typename T> struct Codec<T, std::enable_if_t<detail::has_record<T>::value>> {
  static constexpr size_t field_count = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;
  static_assert(detail::fields_share_owner<T>(), "json::Record: every field must be a member of one struct");
  static_assert(std::is_aggregate_v<detail::record_owner<T>>,
                "json::Record: the struct must be an aggregate");
  static_assert(detail::fields_are_distinct<T>(), "json::Record: a member or a key is listed twice");
  static_assert(detail::fields_cover_members<T>(),
                "json::Record: the field table misses a member of its struct");
  static constexpr size_t needed = detail::array_needs(Record<T>::fields);

  // Built once: the texts are needed only for errors, the reads are many.
  static const std::string& expected() {
    static const std::string text = std::string("struct ") + Record<T>::name;
    return text;
  }
  static const std::string& array_expected() {
    static const std::string text =
        expected() + " with " + std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
    return text;
  }
  // The keys with their lengths, so that matching a key costs no strlen.
  static constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, field_count>{std::string_view(f.name)...}; },
      Record<T>::fields);

  static Status read(Reader& r, T& v) {
    char c = r.peek();
    if (c == '{') return read_object(r, v);
    if (c == '[') return read_array(r, v);
    return tl::unexpected(r.invalid_type(expected()));
  }

  // Reads the value of field `index` into `v`.
  template <size_t... I> static Status read_field(Reader& r, T& v, size_t index, std::index_sequence<I...>) {
    Status st;
    ((index == I ? (st = json::read(r, v.*(std::get<I>(Record<T>::fields).member)), true) : false) || ...);
    return st;
  }

  static Status read_object(Reader& r, T& v) {
    TRY_STATUS(r.begin_object(expected()));
    std::array<bool, field_count> seen{};
    size_t hint = 0; // keys mostly come in the table's order: try the next one first
    while (auto key = TRY(r.next_key_view())) {
      size_t i = hint < field_count && *key == names[hint] ? hint : 0;
      while (i < field_count && *key != names[i])
        ++i;
      if (i == field_count) {
        TRY_STATUS(r.skip_value());
        continue;
      }
      if (seen[i]) return tl::unexpected(r.error(std::string("duplicate field `") + names[i].data() + "`"));
      seen[i] = true;
      hint = i + 1;
      TRY_STATUS(read_field(r, v, i, std::make_index_sequence<field_count>{}));
    }
    // The missing-field error stands after the closing brace.
    TRY_STATUS(r.end_object());
    size_t i = 0;
    Status st;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (st && !seen[i] && f.presence == Presence::Required)
                  st = tl::unexpected(r.error(std::string("missing field `") + f.name + "`"));
                ++i;
              }(),
              ...);
        },
        Record<T>::fields);
    return st;
  }

  static Status read_array(Reader& r, T& v) {
    TRY_STATUS(r.check_array_length(needed, array_expected()));
    TRY_STATUS(r.begin_array(expected()));
    Status st;
    size_t i = 0, values = 0;
    bool ended = false;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!st) return;
                if (!ended) {
                  auto more = r.next_element();
                  if (!more) {
                    st = tl::unexpected(more.error());
                    return;
                  }
                  ended = !*more;
                }
                if (ended) {
                  if (f.presence == Presence::Required)
                    st = tl::unexpected(detail::invalid_length(r, values, array_expected()));
                } else {
                  st = json::read(r, v.*(f.member));
                  ++values;
                }
                ++i;
              }(),
              ...);
        },
        Record<T>::fields);
    if (!st) return st;
    return r.end_array();
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    std::apply([&](const auto&... f) { ((w.key(f.name), json::write(w, v.*(f.member))), ...); },
               Record<T>::fields);
    w.end_object();
  }
};

} // namespace base::json
