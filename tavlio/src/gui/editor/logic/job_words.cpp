/*
 * Turns a job's failure kind into the English sentence for it, and wraps that sentence as an error
 * Message for display. Only some kinds use the failure's own detail; the others have fixed words.
 */
#include "gui/editor/logic/job_words.h"

namespace tavlio::gui {

std::string job_failure_text(const analysis::job_outcome::Failed& failed) {
  using analysis::job_outcome::Failure;
  switch (failed.kind) {
  case Failure::Error:
    return failed.detail;
  case Failure::Stopped:
    return "stopped: the program is ending";
  case Failure::NoSpeechModule:
    return "Captions need the speech module, which is not installed.";
  case Failure::NoMicrophone:
    return "This recording has no microphone sound.";
  case Failure::CaptionsNotMade:
    return "Captions could not be made.";
  case Failure::ModelDownload: {
    // Two sentences, each a text of the table with its value.
    std::string text =
        "The speech model is downloaded once, on first use, and could not be fetched: " + failed.detail;
    // The folder hint is added only when a folder is known. With detail "timed out" and no folder,
    // the text ends at "could not be fetched: timed out".
    if (failed.model_folder)
      text += " · To use model files you already have, copy config.json, tokenizer.json and "
              "model.safetensors into " +
              *failed.model_folder;
    return text;
  }
  case Failure::NoCamera:
    return "This recording has no camera video. Turn the camera on before recording.";
  }
  // Reached only by a kind that no case names.
  return failed.detail;
}

Message job_failure_message(const analysis::job_outcome::Failed& failed) {
  return Message::error(job_failure_text(failed));
}

} // namespace tavlio::gui
