// Values with every field away from its default, and the array form of a
// record, shared by the edit document tests.
#pragma once

#include "json.h"
#include "model/edit.h"
#include "model/presets.h"

#include <string>
#include <tuple>

namespace edit_samples {

using namespace tavlio;

// The record written as an array of its values in declaration order (the
// form the writer never produces); nested records stay objects.
template <typename T> std::string array_form(const T& v) {
  // The field table drives the output, so a record needs no code of its own here. The comma fold
  // visits the fields from left to right, and element() comes before each value to start a new
  // array element.
  base::json::Writer w(base::json::Writer::Form::Compact);
  w.begin_array();
  std::apply([&](const auto&... f) { ((w.element(), base::json::write(w, v.*(f.member))), ...); },
             base::json::Record<T>::fields);
  w.end_array();
  return w.take();
}

// Tests compare whole edits made from this one, so a new Edit field needs a value here that
// differs from its default, or its loss would go unnoticed. Several values are awkward on purpose:
// a cut starting below zero, a split beyond 32 bits, a speed of 0.05, and text with quotes, a
// backslash, a tab and a line break. Nested records are filled by position, so their values must
// follow the declaration order.
inline Edit full_edit() {
  Edit e;
  e.version = 7;
  e.trim = Span{1'000, 9'000'000};
  e.cuts = {{2'000'000, 2'500'000}, {-5, 3}};
  e.splits = {100, -200, 9'000'000'000'000};
  e.speeds = {{{3'000'000, 4'000'000}, 2.5f}, {{0, 10}, 0.05f}};
  e.zooms = {{{0, 1'400'000}, 2.0f, std::nullopt, true},
             {{2'000'000, 3'000'000}, 1.75f, Point{640.5f, -12.0f}, false}};
  // The preset tests count on this being off: the look taken from this edit must leave a recording
  // without automatic zooms.
  e.auto_zoom = false;
  e.zoom_scale = 3.25f;
  e.zoom_speed = 0.1f;
  e.motion_blur = 0.0f;
  e.background.value = Background::Image{"/home/user/Pictures/back \"drop\".png"};
  e.padding = 0.125f;
  e.radius = 0.03f;
  e.shadow = 0.0f;
  e.aspect = Aspect::Vertical;
  e.cursor = {false, 3.0f, 0.0f, -1.0f, ClickEffect::Ring, 1.0f, true};
  e.show_keys = false;
  e.redactions = {{{5, 6}, {10.0f, 20.0f, 5.0f, 40.0f}, RedactionKind::Black, "E-mail"},
                  {{7, 8}, {0.0f, 0.0f, 1.0f, 1.0f}, RedactionKind::Mosaic, std::nullopt}};
  e.cam = {CamShape::Wide,
           CamCorner::Center,
           0.5f,
           CamLayout::Split,
           {{{0, 1'000}, CamLayout::CameraOnly}, {{500, 2'000}, CamLayout::ScreenOnly}},
           false,
           true};
  e.captions = {{{0, 900}, "Hello, um, world", {{{0, 300}, "Hello,", false}, {{300, 500}, "um,", true}}},
                {{1'000, 2'000}, "Zwei \u00fcber\n\"Zeilen\"\t\\", {}}};
  e.show_captions = false;
  e.caption_look = {CaptionStyle::Word, 1.5f, true};
  e.mic_gain = 2.0f;
  e.system_gain = 0.0f;
  e.denoise = true;
  e.highlights = {{{10, 20}, {1.5f, 2.5f, 300.0f, 400.0f}}};
  e.highlight_dim = 0.9f;
  e.texts = {{{0, 5}, "Title", "", TextStyle::Title, {0.5f, 0.5f}, 1.0f, TextTone::Light, true},
             {{5, 9}, "Ada", "Engineer", TextStyle::Label, {0.1f, 0.9f}, 4.0f, TextTone::Color, false}};
  e.frame = WindowFrame::BrowserDark;
  e.frame_url = "https://example.org/a?b=c&d";
  return e;
}

// Takes every look value from full_edit except the background, where a plain colour replaces the
// image, so the look refers to no picture file.
inline Look full_look() {
  Edit e = full_edit();
  e.background.value = Background::Color{{255, 0, 128}};
  return look_of(e);
}

} // namespace edit_samples
