/*
 * Reads SVG path data from left to right in one pass. The loop in read() takes a command letter,
 * or keeps the last one when a number follows, and one() consumes a single set of arguments and
 * passes the segment to the builder in absolute coordinates. The current point, the contour's
 * start and the last control point carry over between segments, since relative commands, closes
 * and shorthand curves depend on them. The first malformed piece ends the read with an error and
 * no partial path.
 */
#include "path_data.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <utility>

namespace brennik_core {

namespace {

// Reads one string only, since read() moves builder_ out at its end.
class PathDataReader {
public:
  explicit PathDataReader(std::string_view text) : text_(text) {}

  base::Result<Path> read() {
    char command = 0;
    for (;;) {
      skip_separators();
      if (at_end()) break;
      char c = text_[pos_];
      if (std::isalpha(static_cast<unsigned char>(c))) {
        command = c;
        ++pos_;
      } else if (command == 0) {
        return fail_here("path data must begin with a command");
      } else if (command == 'z' || command == 'Z') {
        // Close takes no arguments, so repeating it would leave pos_ where it is and the loop
        // would never end.
        return fail_here("numbers after a close command");
      }
      // A move's further coordinate pairs are lines.
      TRY_STATUS(one(command));
      // Done after one() so that the first pair still moves. The case is kept, so "m1 1 2 0" moves
      // to (1, 1) and draws to (3, 1).
      if (command == 'M') command = 'L';
      if (command == 'm') command = 'l';
    }
    if (builder_.empty()) return base::fail("empty path data");
    auto path = std::move(builder_).finish();
    if (!path) return base::fail("path data that draw nothing or hold a coordinate that is not finite");
    return std::move(*path);
  }

private:
  base::Status one(char command) {
    const bool relative = std::islower(static_cast<unsigned char>(command));
    // Taken before set_point() changes the current point, so every pair of a relative curve counts
    // from the segment's start, not from the pair before it.
    const float ox = relative ? x_ : 0, oy = relative ? y_ : 0;
    const char upper = char(std::toupper(static_cast<unsigned char>(command)));
    if (upper != 'Z' && !started_ && upper != 'M') return base::fail("path data must begin with a move");
    switch (upper) {
    case 'M': {
      float x = TRY(number()) + ox, y = TRY(number()) + oy;
      builder_.move_to(x, y);
      set_point(x, y);
      start_x_ = x, start_y_ = y;
      started_ = true;
      break;
    }
    case 'L': {
      float x = TRY(number()) + ox, y = TRY(number()) + oy;
      builder_.line_to(x, y);
      set_point(x, y);
      break;
    }
    case 'H': {
      float x = TRY(number()) + ox;
      builder_.line_to(x, y_);
      set_point(x, y_);
      break;
    }
    case 'V': {
      float y = TRY(number()) + oy;
      builder_.line_to(x_, y);
      set_point(x_, y);
      break;
    }
    case 'C': {
      float x1 = TRY(number()) + ox, y1 = TRY(number()) + oy;
      float x2 = TRY(number()) + ox, y2 = TRY(number()) + oy;
      float x = TRY(number()) + ox, y = TRY(number()) + oy;
      builder_.cubic_to(x1, y1, x2, y2, x, y);
      set_point(x, y, 'C', x2, y2);
      break;
    }
    case 'S': {
      // Worked out before set_point() overwrites the old control point; it is absolute already, so
      // no offset is added.
      auto [x1, y1] = reflected('C');
      float x2 = TRY(number()) + ox, y2 = TRY(number()) + oy;
      float x = TRY(number()) + ox, y = TRY(number()) + oy;
      builder_.cubic_to(x1, y1, x2, y2, x, y);
      set_point(x, y, 'C', x2, y2);
      break;
    }
    case 'Q': {
      float x1 = TRY(number()) + ox, y1 = TRY(number()) + oy;
      float x = TRY(number()) + ox, y = TRY(number()) + oy;
      builder_.quad_to(x1, y1, x, y);
      set_point(x, y, 'Q', x1, y1);
      break;
    }
    case 'T': {
      auto [x1, y1] = reflected('Q');
      float x = TRY(number()) + ox, y = TRY(number()) + oy;
      builder_.quad_to(x1, y1, x, y);
      set_point(x, y, 'Q', x1, y1);
      break;
    }
    case 'A': {
      float rx = TRY(number()), ry = TRY(number()), rotation = TRY(number());
      bool large = TRY(flag()), sweep = TRY(flag());
      float x = TRY(number()) + ox, y = TRY(number()) + oy;
      arc(rx, ry, rotation, large, sweep, x, y);
      set_point(x, y);
      break;
    }
    case 'Z':
      builder_.close();
      // The point returns to the contour's start: after "M10 10 l5 0 z" a following "l0 5" ends at
      // (10, 15).
      set_point(start_x_, start_y_);
      break;
    default:
      return base::failf("unknown path command {}", command);
    }
    return {};
  }

  // Called after every segment. The default kind 0 forgets the control point, so an S or T after a
  // line, move, arc or close finds nothing to mirror.
  void set_point(float x, float y, char kind = 0, float cx = 0, float cy = 0) {
    x_ = x, y_ = y;
    last_kind_ = kind, control_x_ = cx, control_y_ = cy;
  }

  // The previous control point mirrored through the current point, or the
  // current point when the previous segment was of another kind.
  std::pair<float, float> reflected(char kind) const {
    if (last_kind_ != kind) return {x_, y_};
    // With the current point at (10, 0) and the control point at (8, 3) this gives (12, -3).
    return {2 * x_ - control_x_, 2 * y_ - control_y_};
  }

  // An elliptical arc as cubic pieces of at most a quarter turn each, from
  // the endpoint form to the centre form.
  void arc(float rx_in, float ry_in, float rotation_degrees, bool large, bool sweep, float x2, float y2) {
    const double x1 = x_, y1 = y_;
    if (x1 == x2 && y1 == y2) return;
    double rx = std::fabs(rx_in), ry = std::fabs(ry_in);
    if (rx == 0 || ry == 0) {
      builder_.line_to(x2, y2);
      return;
    }
    const double phi = rotation_degrees * std::numbers::pi / 180;
    const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
    const double dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
    const double x1p = cos_phi * dx + sin_phi * dy, y1p = -sin_phi * dx + cos_phi * dy;
    // Above 1 the ellipse is too small to reach both ends. Radii of 1 from (0, 0) to (4, 0) give
    // 4, and its square root doubles them to 2.
    const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
    if (lambda > 1) {
      rx *= std::sqrt(lambda);
      ry *= std::sqrt(lambda);
    }
    const double numerator = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
    const double denominator = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
    // Rounding can bring the numerator just below zero when the radii barely span the ends; the
    // clamp keeps the root from becoming NaN.
    double coefficient = denominator == 0 ? 0 : std::sqrt(std::max(0.0, numerator / denominator));
    // Two ellipses pass through both ends; the sign picks the centre that suits the two flags.
    if (large == sweep) coefficient = -coefficient;
    const double cxp = coefficient * rx * y1p / ry, cyp = -coefficient * ry * x1p / rx;
    const double cx = cos_phi * cxp - sin_phi * cyp + (x1 + x2) / 2;
    const double cy = sin_phi * cxp + cos_phi * cyp + (y1 + y2) / 2;
    auto angle = [](double ux, double uy, double vx, double vy) {
      return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double theta = angle(1, 0, (x1p - cxp) / rx, (y1p - cyp) / ry);
    double delta = angle((x1p - cxp) / rx, (y1p - cyp) / ry, (-x1p - cxp) / rx, (-y1p - cyp) / ry);
    // The angle comes back between -pi and pi, the shorter way round. A full turn is taken off or
    // added to match the sweep: pi / 2 without sweep becomes -3 pi / 2.
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;
    // The small subtraction keeps a half turn with rounding noise at two pieces instead of three.
    const int pieces = std::max(1, int(std::ceil(std::fabs(delta) / (std::numbers::pi / 2) - 1e-9)));
    const double step = delta / pieces;
    // Handle length for a piece of this angle on the unit circle, about 0.5523 for a quarter turn.
    // A negative step makes it negative, which turns the handles the right way.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    auto map = [&](double ux, double uy) {
      return std::pair<float, float>{float(cx + rx * cos_phi * ux - ry * sin_phi * uy),
                                     float(cy + rx * sin_phi * ux + ry * cos_phi * uy)};
    };
    double a = theta;
    for (int i = 0; i < pieces; ++i) {
      const double b = a + step;
      auto [c1x, c1y] = map(std::cos(a) - k * std::sin(a), std::sin(a) + k * std::cos(a));
      auto [c2x, c2y] = map(std::cos(b) + k * std::sin(b), std::sin(b) - k * std::cos(b));
      // The last piece ends on the given point itself, so rounding leaves no gap before the next
      // segment.
      auto [ex, ey] = i + 1 == pieces ? std::pair<float, float>{x2, y2} : map(std::cos(b), std::sin(b));
      builder_.cubic_to(c1x, c1y, c2x, c2y, ex, ey);
      a = b;
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }

  void skip_separators() {
    while (!at_end() && (std::isspace(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == ','))
      ++pos_;
  }

  tl::unexpected<base::Error> fail_here(std::string_view what) const {
    return base::failf("{} at offset {} of the path data", what, pos_);
  }

  // [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
  base::Result<float> number() {
    skip_separators();
    const size_t begin = pos_;
    auto digits = [&] {
      size_t n = 0;
      while (!at_end() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
        ++pos_, ++n;
      return n;
    };
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    size_t count = digits();
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      count += digits();
    }
    // Digits on either side of the point are enough, so ".5" and "5." pass while "-" and "." fail.
    // The position goes back so that the error names where the number should begin.
    if (count == 0) {
      pos_ = begin;
      return fail_here("expected a number");
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      const size_t mark = pos_++;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) pos_ = mark; // an "e" that starts the next command
    }
    const std::string piece(text_.substr(begin, pos_ - begin));
    return std::strtof(piece.c_str(), nullptr);
  }

  // Arc flags are single characters and may touch the next number ("01").
  base::Result<bool> flag() {
    skip_separators();
    if (!at_end() && (text_[pos_] == '0' || text_[pos_] == '1')) return text_[pos_++] == '1';
    return fail_here("expected an arc flag");
  }

  std::string_view text_;
  size_t pos_ = 0;
  PathBuilder builder_;
  // Stays set after a close, so drawing may go on without a new move.
  bool started_ = false;
  float x_ = 0, y_ = 0, start_x_ = 0, start_y_ = 0;
  char last_kind_ = 0;
  float control_x_ = 0, control_y_ = 0;
};

} // namespace

base::Result<Path> read_path_data(std::string_view data) { return PathDataReader(data).read(); }

} // namespace brennik_core
