/*
 * Checks how a failed job is worded, from a table that pairs a failure with its English and German
 * text. For a row, the failure is turned into plain text and into a message while English is set;
 * the language is then switched and the same message is said again in German. Rows with a reason
 * from the system or the worker also show that the reason inside the sentence is translated, and
 * that the "os error" number is dropped in German.
 */
#include "gui/editor/logic/job_words.h"

#include "i18n/i18n.h"

#include <gtest/gtest.h>

namespace tavlio::gui {
namespace {

using analysis::job_outcome::Failed;
using analysis::job_outcome::Failure;

// Each kind of failure in English, as the log keeps it, and said in German
// where the editor shows it, sentence by sentence.
TEST(JobWords, EachFailureInEnglishAndInTheLanguage) {
  // `failed` is filled in order: the reason, the kind, then the folder for model files. A row with
  // only a reason keeps the default kind and is shown as that reason. The "stopped" row expects
  // the same words in both languages.
  struct Case {
    Failed failed;
    const char* english;
    const char* german;
  } cases[] = {
      {{"open mic.wav: No such file or directory (os error 2)"},
       "open mic.wav: No such file or directory (os error 2)",
       "open mic.wav: Datei oder Ordner nicht vorhanden"},
      {{.kind = Failure::Stopped}, "stopped: the program is ending", "stopped: the program is ending"},
      {{.kind = Failure::NoSpeechModule},
       "Captions need the speech module, which is not installed.",
       "Untertitel benötigen das Sprachmodul, das nicht installiert ist."},
      {{.kind = Failure::NoMicrophone},
       "This recording has no microphone sound.",
       "Diese Aufnahme hat keinen Mikrofonton."},
      {{.kind = Failure::CaptionsNotMade},
       "Captions could not be made.",
       "Untertitel konnten nicht erstellt werden."},
      {{.kind = Failure::NoCamera},
       "This recording has no camera video. Turn the camera on before recording.",
       "Diese Aufnahme hat kein Kameravideo. Schalten Sie die Kamera vor der Aufnahme ein."},
      // The worker's reason is an error chain of its own, said in turn.
      {{"http://h/m: No such file or directory (os error 2)", Failure::ModelDownload},
       "The speech model is downloaded once, on first use, and could not be fetched: http://h/m: "
       "No such file or directory (os error 2)",
       "Das Sprachmodell wird einmalig beim ersten Gebrauch heruntergeladen und konnte nicht geladen werden: "
       "http://h/m: Datei oder Ordner nicht vorhanden"},
      {{"http://h/m: No such file or directory (os error 2)", Failure::ModelDownload, "/m/whisper-base/"},
       "The speech model is downloaded once, on first use, and could not be fetched: http://h/m: "
       "No such file or directory (os error 2) · To use model files you already have, copy config.json, "
       "tokenizer.json and model.safetensors into /m/whisper-base/",
       "Das Sprachmodell wird einmalig beim ersten Gebrauch heruntergeladen und konnte nicht geladen werden: "
       "http://h/m: Datei oder Ordner nicht vorhanden · Um vorhandene Modelldateien zu verwenden, kopieren "
       "Sie "
       "config.json, tokenizer.json und model.safetensors nach /m/whisper-base/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english);
    // The round before ended in German, so English has to be set again before the text is
    // compared.
    set_current_language(Lang::En);
    EXPECT_EQ(job_failure_text(c.failed), c.english);
    EXPECT_EQ(job_failure_message(c.failed), Message::error(c.english));
    // Worded once, said in the language of the moment it is drawn.
    const Message message = job_failure_message(c.failed);
    // The message was made under English, so German words here show that it is translated when
    // said, not when made.
    set_current_language(Lang::De);
    EXPECT_EQ(message.said(), c.german);
  }
  // The setting outlives the test, so it is put back for those that run after it.
  set_current_language(Lang::En);
}

} // namespace
} // namespace tavlio::gui
