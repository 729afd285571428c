// Interface texts in ten languages. Every text is written in English in the
// code and passed through `tr` (or `trf` with values) where it is drawn.
#pragma once

#include "model/settings.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <fmt/format.h>
#include <span>
#include <string>
#include <string_view>

namespace tavlio {

inline constexpr std::size_t language_count = 10;

// One row of the built-in table: the cells in `Lang` order, the English text
// (the key) first.
using TranslationRow = std::array<std::string_view, language_count>;

// Every row of the table, for code that needs all the texts at once (the
// font atlas collects its glyphs from them).
std::span<const TranslationRow> translation_table();

// The process-wide interface language, initially `En`. Written on the
// interface thread; any thread may read it.
Lang current_language();
void set_current_language(Lang lang);

// The translation of an English interface text into the current language, or
// the text itself. The result is the input or a constant of the table.
std::string_view tr(std::string_view english);

// The language of the user's messages: the first language of LANGUAGE's
// list that we have, else the locale (the first set of LC_ALL, LC_MESSAGES
// and LANG). A locale that is unset, "C" or "POSIX" gives `En` whatever
// LANGUAGE says, as the C library's message catalogues do.
Lang system_language();

// The language a locale or language tag names ("ko-KR", "zh_Hant_TW",
// "de_DE.UTF-8"); `En` for anything unknown.
Lang language_from_tag(std::string_view tag);

// An error chain on one line (causes joined by ": ") with the common system
// errors in it said in the current language: each part that begins with
// such an error's own words ("No such file or directory (os error 2)",
// FFmpeg's "No space left on device", the HTTP client's "Could not resolve
// host") becomes its translated reason; the other parts stay as written.
std::string error_in_language(std::string_view line);

// `trf` over type-erased values: `count` of them in `args`.
std::string trf_args(std::string_view tmpl, std::size_t count, fmt::format_args args);

namespace i18n_detail {

template <typename T> const T& printable(const T& value) { return value; }
// A path in its plain form, not quoted as fmt's own formatter shows it.
inline std::string printable(const std::filesystem::path& path) { return path.string(); }

template <typename... V> std::string trf_printable(std::string_view tmpl, const V&... values) {
  return trf_args(tmpl, sizeof...(V), fmt::make_format_args(values...));
}

} // namespace i18n_detail

// The template translated with `tr`, then "{}" replaced by the next value and
// "{N}" or "{+N}" by value N, each in its ordinary text form. A placeholder
// without a value, and any other braces, stay as written.
template <typename... V> std::string trf(std::string_view tmpl, const V&... values) {
  return i18n_detail::trf_printable(tmpl, i18n_detail::printable(values)...);
}

} // namespace tavlio
