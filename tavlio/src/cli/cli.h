// The command line of `tavlio`: the verb table, the verbs monitors, record,
// probe, synth, help and --make-icons, and the argument scan of the windowed
// start. Every verb gets the whole argument list with the verb itself first.
#pragma once

#include "error.h"
#include "record/record.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavlio::cli {

// Printed by `tavlio help` and appended to some errors; no final newline.
extern const std::string_view kUsage;

struct WindowedStart;
// The windowed program, given what it is asked to open.
using WindowedProgram = std::function<base::Status(const WindowedStart& start)>;

// The program's arguments (its own name dropped) to an exit status: a verb
// runs, printing "Error: " and the error's report on failure (status 1);
// anything else starts the windowed program (when none is given, says that
// there is none), whose failure to start is reported the same way.
int run(std::span<const std::string> args, const WindowedProgram& windowed = {});

// Number reading with the usual messages: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in
// target type" ("too small" for signed values below the range).
base::Result<uint32_t> parse_u32(std::string_view text);
base::Result<uint64_t> parse_u64(std::string_view text);
base::Result<int32_t> parse_i32(std::string_view text);
// A decimal number ("1.5", ".5", "1e3", "inf", "NaN"): "cannot parse float
// from empty string" or "invalid float literal".
base::Result<double> parse_f64(std::string_view text);

// One entry of a verb's option table: the option as typed, whether a value
// follows it, and what it does with that value (empty for a flag).
struct Option {
  std::string_view name;
  bool takes_value = true;
  std::function<base::Status(const std::string& value)> apply;
};

// What an option scan does with an argument that names no option.
enum class OtherArguments {
  Refused, // fails with "unknown option {}\n{}" (the argument, then the usage)
  Passed,  // passed over; the scan ends at the first option found
};

// Reads `args` left to right through the table, a later option overriding an
// earlier one. An option whose value is missing fails with "{} needs a value".
base::Status read_options(std::span<const std::string> args, std::span<const Option> table,
                          OtherArguments others = OtherArguments::Refused);

// The window a record run follows: found by a lower-cased title search.
struct FollowedWindow {
  std::string title; // as the window list shows it
  uint64_t window = 0;
  uint32_t monitor = 0;
  Area area; // the window's part of that monitor
};
// Takes the lower-cased search text.
using WindowFinder = std::function<base::Result<FollowedWindow>(const std::string& search)>;
// The desktop's own: the first listed window whose lower-cased title holds
// the text, on the monitor holding most of it.
base::Result<FollowedWindow> find_window(const std::string& search);

// What `record` says at its end when the machine kept fewer than half the
// screen's changes for a while: the figures and what helps; empty when it
// did not happen.
std::string busy_warning(const RecorderState& state, const Meta& meta);

// The record verb's request from its arguments (args[0] is "record").
// `default_out` is used without "--out"; "following window: {}" goes to
// standard error when a window is found.
base::Result<RecordRequest> parse_record_args(std::span<const std::string> args,
                                              const std::filesystem::path& default_out,
                                              const WindowFinder& finder = find_window);

// "recording-{seconds since 1970}.tavlio".
base::Result<std::filesystem::path> default_recording_folder();

// What the windowed program is asked to open: the last argument that is not
// a "--qa" pair, and the last "--qa" script ("--qa" at the end clears it).
struct WindowedStart {
  std::optional<std::string> folder;
  std::optional<std::string> qa;
  bool operator==(const WindowedStart&) const = default;
};
WindowedStart scan_windowed_args(std::span<const std::string> args);

// The probe verb's arguments: the file probed and the optional picture to
// save. Fails with the usage text.
struct ProbeRequest {
  std::filesystem::path file;
  std::optional<uint64_t> png_frame;
  std::filesystem::path png_out;
};
base::Result<ProbeRequest> parse_probe_args(std::span<const std::string> args);

// The synth verb's folder and length (8 s when missing or unreadable).
struct SynthRequest {
  std::filesystem::path folder = "synth.tavlio";
  double seconds = 8;
};
SynthRequest parse_synth_args(std::span<const std::string> args);

// The verbs themselves.
base::Status monitors_verb(std::span<const std::string> args);
base::Status record_verb(std::span<const std::string> args);
base::Status probe_verb(std::span<const std::string> args);
base::Status synth_verb(std::span<const std::string> args);
base::Status make_icons_verb(std::span<const std::string> args);

} // namespace tavlio::cli
