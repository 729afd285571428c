/*
 * Checks the update logic from reading a version number to opening the notes in a browser. The
 * rules for start, answer and badge take their state, time and flags as arguments, so tables of
 * cases cover them, with 1.1.0 as the running version. Fetching and link opening go through curl
 * and xdg-open, which the tests replace with fake programs on PATH that record their calls. A
 * check in the background hands its result to a receiver kept in a slot, which is polled until
 * something arrives.
 */
#include "gui/kit/logic/update.h"

#include "testenv.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using tavlio::State;
using tavlio::gui::Badge;
using tavlio::gui::UpdateStatus;
using tavlio::gui::Version;

// Missing parts count as 0, each part may have one plus sign, and white space is dropped at the
// ends but not inside. Each part must fit 64 bits: 18446744073709551615 is the largest that does.
TEST(ParseVersion, ReadsOneToThreePartsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<Version> version;
  } cases[] = {
      {"1.1.0", Version{1, 1, 0}},
      {"  2 \n", Version{2, 0, 0}},
      {"+1.2", Version{1, 2, 0}},
      {"1.+2.+3", Version{1, 2, 3}},
      {"18446744073709551615.0.1", Version{18446744073709551615ull, 0, 1}},
      {"", std::nullopt},
      {"1.", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"v1.2", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"1 .2", std::nullopt},
      {"18446744073709551616", std::nullopt}, // one past 64 bits
  };
  for (const auto& c : cases)
    EXPECT_EQ(tavlio::gui::parse_version(c.text), c.version) << '"' << c.text << '"';
  // Parts compare as numbers: 10 is more than 9, though as text 1.10 would sort before 1.9.9.
  EXPECT_LT(*tavlio::gui::parse_version("1.9.9"), *tavlio::gui::parse_version("1.10"));
  EXPECT_GT(*tavlio::gui::parse_version("2"), *tavlio::gui::parse_version("1.99.99"));
}

TEST(UpdateRules, AtStart) {
  // A fixed time passed in as an argument, so the cases at the edge of a day do not depend on the
  // clock.
  constexpr uint64_t now = 1'700'000'000;
  // The notice needs a readable seen version older than 1.1.0, so a first start, "old" and "1.2"
  // give none, yet seen is still set to 1.1.0. A check is due from 86,400 seconds on: 86,399 is
  // too early. A time in the future must not wrap round to a huge age in unsigned arithmetic. A
  // packaged program shows the notice but does not check, and a test script without the QA flag
  // leaves everything as it was.
  struct Case {
    const char* name;
    std::optional<std::string> seen;
    uint64_t checked;
    bool test_script, qa_latest, packaged;
    std::optional<std::string> whats_new;
    bool check;
    std::optional<std::string> seen_after;
  } cases[] = {
      {"first start", std::nullopt, 0, false, false, false, std::nullopt, true, "1.1.0"},
      {"upgrade from 1.0.9", "1.0.9", now, false, false, false, "1.1.0", false, "1.1.0"},
      {"same version", "1.1.0", now, false, false, false, std::nullopt, false, "1.1.0"},
      {"newer seen", "1.2", now, false, false, false, std::nullopt, false, "1.1.0"},
      {"unreadable seen", "old", now, false, false, false, std::nullopt, false, "1.1.0"},
      {"checked a day less a second ago", "1.1.0", now - 86'399, false, false, false, std::nullopt, false,
       "1.1.0"},
      {"checked a day ago", "1.1.0", now - 86'400, false, false, false, std::nullopt, true, "1.1.0"},
      {"checked in the future", "1.1.0", now + 500, false, false, false, std::nullopt, false, "1.1.0"},
      {"packaged", "1.0.9", 0, false, false, true, "1.1.0", false, "1.1.0"},
      {"test script alone changes nothing", "1.0.9", 0, true, false, false, std::nullopt, false, "1.0.9"},
      {"test script with TAVLIO_QA_LATEST", "1.0.9", 0, true, true, false, "1.1.0", true, "1.1.0"},
  };
  for (const auto& c : cases) {
    // The 0.9 is a marker: it has to come through unchanged, as nothing at start may touch the
    // latest known version.
    State state{c.seen, c.checked, "0.9"};
    auto result = tavlio::gui::update_at_start(state, c.test_script, c.qa_latest, c.packaged, now);
    EXPECT_EQ(result.whats_new, c.whats_new) << c.name;
    EXPECT_EQ(result.start_check, c.check) << c.name;
    EXPECT_EQ(state.seen, c.seen_after) << c.name;
    EXPECT_EQ(state.checked, c.checked) << c.name << ": only an answer moves the time";
    EXPECT_EQ(state.latest, "0.9") << c.name;
  }
}

// The status before tells who asked. Checking means by hand, so the outcome is shown as UpToDate
// or Failed; Idle means the check at start, which stays quiet even when it fails.
TEST(UpdateRules, Answers) {
  constexpr uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    UpdateStatus before;
    std::optional<std::string> answer;
    UpdateStatus after;
    bool saved;
  } cases[] = {
      {"newer, by hand", UpdateStatus::Checking, "1.2.0", UpdateStatus::Idle, true},
      {"same, by hand", UpdateStatus::Checking, "1.1.0", UpdateStatus::UpToDate, true},
      {"older, by hand", UpdateStatus::Checking, "1.0", UpdateStatus::UpToDate, true},
      {"failed, by hand", UpdateStatus::Checking, std::nullopt, UpdateStatus::Failed, false},
      {"failed at start", UpdateStatus::Idle, std::nullopt, UpdateStatus::Idle, false},
      {"newer at start", UpdateStatus::Idle, "9.0", UpdateStatus::Idle, true},
  };
  for (const auto& c : cases) {
    State state{"1.1.0", 5, std::nullopt};
    UpdateStatus status = c.before;
    EXPECT_EQ(tavlio::gui::apply_update_answer(state, status, c.answer, now), c.saved) << c.name;
    EXPECT_EQ(status, c.after) << c.name;
    // A failure leaves the old time, 5, in place, so it does not put off the next check by a day.
    EXPECT_EQ(state.checked, c.answer ? now : 5) << c.name;
    // The answer is stored whether or not it is newer; the badge decides later if it matters.
    EXPECT_EQ(state.latest, c.answer) << c.name;
  }
}

TEST(UpdateBadge, NewerStoredVersionBeatsThePendingNotice) {
  // The stored version wins only if it reads as newer than 1.1.0. "1.01" reads as 1.1.0 and so
  // gives no badge, and "junk" cannot be read, which leaves the pending notice to show.
  struct Case {
    std::optional<std::string> latest;
    std::optional<std::string> whats_new;
    std::optional<Badge> badge;
  } cases[] = {
      {"1.1.0", "1.1.0", Badge{Badge::Kind::WhatsNew, "1.1.0"}},
      {"1.2.0", "1.1.0", Badge{Badge::Kind::Update, "1.2.0"}},
      {"1.2.0", std::nullopt, Badge{Badge::Kind::Update, "1.2.0"}},
      {" 2", std::nullopt, Badge{Badge::Kind::Update, " 2"}}, // shown as stored
      {"1.01", std::nullopt, std::nullopt},
      {"junk", "1.1.0", Badge{Badge::Kind::WhatsNew, "1.1.0"}},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tavlio::gui::update_badge(State{"1.1.0", 0, c.latest}, c.whats_new), c.badge)
        << c.latest.value_or("none");
}

TEST(WebAddresses, GuideAndNotesFollowTheLanguage) {
  using tavlio::Lang;
  const std::string site(tavlio::gui::site_address);
  EXPECT_EQ(tavlio::gui::help_url(Lang::En), site + "/tavlio/help");
  EXPECT_EQ(tavlio::gui::help_url(Lang::Pt), site + "/tavlio/help/pt-BR");
  EXPECT_EQ(tavlio::gui::help_url(Lang::ZhHant), site + "/tavlio/help/zh-Hant");
  // A value outside the enum falls back to the address without a language part, the same as for
  // English.
  EXPECT_EQ(tavlio::gui::help_url(static_cast<Lang>(42)), site + "/tavlio/help");
  EXPECT_EQ(tavlio::gui::latest_document_url(), site + "/tavlio/download/Tavlio-latest.json");

  tavlio::set_current_language(Lang::De);
  std::optional<std::string> notice = "1.1.0";
  // With false the link leads to the update section and the notice stays. With true it leads to
  // the news and the notice is cleared through the reference, so it is not shown again.
  EXPECT_EQ(tavlio::gui::update_notes_url(notice, false), site + "/tavlio/help/de#update");
  EXPECT_EQ(notice, "1.1.0");
  EXPECT_EQ(tavlio::gui::update_notes_url(notice, true), site + "/tavlio/help/de#whats-new");
  EXPECT_EQ(notice, std::nullopt);
  // The language is shared by the whole process, so it is put back for the tests that follow.
  tavlio::set_current_language(Lang::En);
}

TEST(Packaged, OnlyInsideAFlatpak) {
  // Either argument is enough by itself: an application id or the flag.
  EXPECT_FALSE(tavlio::gui::is_packaged_in(nullptr, false));
  EXPECT_FALSE(tavlio::gui::is_packaged_in("", false));
  EXPECT_TRUE(tavlio::gui::is_packaged_in("org.example.Tavlio", false));
  EXPECT_TRUE(tavlio::gui::is_packaged_in(nullptr, true));
}

// A PATH holding only the fake programs of the test (and the shell tools
// they use).
struct FakePath {
  testenv::TempDir dir;
  // The fakes come first and so win over programs of the same name, but /usr/bin and /bin are
  // still searched. A test that needs a program to be missing has to use an empty directory
  // instead.
  testenv::ScopedEnv path{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"};
  // Cleared so that a value set on the machine cannot answer in place of the fake curl.
  testenv::ScopedEnv latest{"TAVLIO_QA_LATEST", std::nullopt};
  std::filesystem::path bin() const { return dir.path() / "bin"; }
  // Can be called again to change what curl does; the calls recorded so far are kept.
  void curl(const std::string& body) { testenv::write_fake_program(bin(), "curl", body); }
};

TEST(LatestVersion, FetchedWithCurl) {
  // The exit status counts as well as the text: a good document followed by exit 22, curl's code
  // for an HTTP error under -f, is thrown away. The version must be a string that parse_version
  // can read, but it is handed on as written, so " 1.3" keeps its space.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> answer;
  } cases[] = {
      {"document", R"(printf '{"version": "1.2.0", "notes": [1]}')", "1.2.0"},
      {"white space around", R"(printf '\n  {"version":"2"}  \n')", "2"},
      {"kept exactly", R"(printf '{"version":" 1.3"}')", " 1.3"},
      {"failed request", R"(printf '{"version":"1.2.0"}'; exit 22)", std::nullopt},
      {"crashed", R"(kill -SEGV $$)", std::nullopt},
      {"not json", "echo '<html>busy</html>'", std::nullopt},
      {"two documents", R"(printf '{"version":"1.2"} {}')", std::nullopt},
      {"no version key", R"(printf '{"latest":"1.2"}')", std::nullopt},
      {"version not text", R"(printf '{"version":1.2}')", std::nullopt},
      {"unreadable version", R"(printf '{"version":"1.2-rc1"}')", std::nullopt},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the count of one call below covers this case alone.
    FakePath fake;
    fake.curl(c.body);
    EXPECT_EQ(tavlio::gui::check_latest_version(), c.answer) << c.name;
    auto calls = testenv::fake_program_calls(fake.bin(), "curl");
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"-fsSL", "--max-time", "15", tavlio::gui::latest_document_url()}));
  }
}

TEST(LatestVersion, NoCurlMeansNoVersion) {
  testenv::TempDir empty;
  testenv::ScopedEnv path("PATH", empty.path().string());
  testenv::ScopedEnv latest("TAVLIO_QA_LATEST", std::nullopt);
  EXPECT_EQ(tavlio::gui::check_latest_version(), std::nullopt);
}

TEST(LatestVersion, TestHookAnswersWithoutCurl) {
  FakePath fake;
  // Would answer 5.0, so a hook value that was passed over would show up in the result.
  fake.curl(R"(printf '{"version":"5.0"}')");
  {
    testenv::ScopedEnv latest("TAVLIO_QA_LATEST", "9.9.9");
    EXPECT_EQ(tavlio::gui::check_latest_version(), "9.9.9");
  }
  {
    // The hook's value has to be a readable version too; if it is not, there is no answer, and
    // curl is not asked instead.
    testenv::ScopedEnv latest("TAVLIO_QA_LATEST", "abc");
    EXPECT_EQ(tavlio::gui::check_latest_version(), std::nullopt);
  }
  EXPECT_TRUE(testenv::fake_program_calls(fake.bin(), "curl").empty());
}

// The outer optional tells whether anything arrived before the wait ran out, the inner one whether
// the check found a version. A failed check is thus a value holding nullopt.
std::optional<std::optional<std::string>> wait_answer(tavlio::gui::UpdateReceiver& receiver) {
  std::optional<std::optional<std::string>> answer;
  testenv::wait_until([&] { return (answer = receiver.try_receive()).has_value(); });
  return answer;
}

TEST(UpdateCheck, ReplacingARunningCheckStopsIt) {
  FakePath fake;
  // A server that never answers within the test: only a stopped curl ends.
  const std::filesystem::path ended = fake.bin() / "slow.ended";
  fake.curl(testenv::body_until_stopped(fake.bin() / "slow.pid", ended));
  std::unique_ptr<tavlio::gui::UpdateReceiver> slot;
  tavlio::gui::start_update_check(slot);
  ASSERT_NE(slot, nullptr);
  // The first curl must be running before it is replaced, or there would be nothing to stop and
  // its call might be missing from the count of 2 at the end.
  ASSERT_GT(testenv::wait_for_pid_file(fake.bin() / "slow.pid"), 0);
  EXPECT_EQ(slot->try_receive(), std::nullopt);

  fake.curl(R"(printf '{"version":"1.4.2"}')");
  // The slot is still in use here: starting again has to drop the old receiver and end its curl
  // before the new answer can come.
  tavlio::gui::start_update_check(slot);
  EXPECT_FALSE(std::filesystem::exists(ended)) << "the running check was stopped, not waited out";
  auto answer = wait_answer(*slot);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "1.4.2");
  slot.reset();
  EXPECT_EQ(testenv::fake_program_calls(fake.bin(), "curl").size(), 2u);
}

TEST(UpdateCheck, FailureIsAnAnswerToo) {
  FakePath fake;
  fake.curl("exit 6");
  std::unique_ptr<tavlio::gui::UpdateReceiver> slot;
  tavlio::gui::start_update_check(slot);
  auto answer = wait_answer(*slot);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);
}

// Reads the calls once more after the wait, so it returns whatever is there, fewer than count if
// the time ran out or more if too many were made. Callers have to check the size.
std::vector<std::vector<std::string>> wait_calls(const std::filesystem::path& bin, const std::string& name,
                                                 size_t count) {
  testenv::wait_until([&] { return testenv::fake_program_calls(bin, name).size() >= count; });
  return testenv::fake_program_calls(bin, name);
}

TEST(Links, WebAddressesGoToXdgOpen) {
  FakePath fake;
  testenv::write_fake_program(fake.bin(), "xdg-open", "sleep 0.2");
  testenv::LogCapture log("tavlio::update");
  tavlio::gui::queue_link("https://tavlio.app/tavlio/help#update");
  tavlio::gui::queue_link("file:///etc/passwd");
  // The scheme is matched without regard to case, and the address arrives as one unchanged
  // argument, space and ampersand included, which shows that no shell splits it.
  tavlio::gui::queue_link("HTTP://example.org/a b?c=d&e");
  tavlio::gui::open_queued_links();
  auto calls = wait_calls(fake.bin(), "xdg-open", 2);
  ASSERT_EQ(calls.size(), 2u);
  // The openers run at once, so they may record their calls in either order.
  std::sort(calls.begin(), calls.end());
  // Comes first after sorting because capital letters sort before small ones.
  EXPECT_EQ(calls[0], std::vector<std::string>{"HTTP://example.org/a b?c=d&e"});
  EXPECT_EQ(calls[1], std::vector<std::string>{"https://tavlio.app/tavlio/help#update"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"open file:///etc/passwd: not a web address"});
  tavlio::gui::open_queued_links(); // the queue was emptied
  // Gives an opener started by mistake time to record its call; without the pause the count could
  // still be 2 for the wrong reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(testenv::fake_program_calls(fake.bin(), "xdg-open").size(), 2u);
}

TEST(Links, NoOpenerIsLogged) {
  testenv::TempDir empty;
  // An empty directory as the whole PATH, so the start itself fails with error 2, no such file,
  // and that reason has to reach the log with the address.
  testenv::ScopedEnv path("PATH", empty.path().string());
  testenv::LogCapture log("tavlio::update");
  tavlio::gui::queue_link("https://example.org/");
  tavlio::gui::open_queued_links();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "open https://example.org/: start xdg-open: No such file or directory (os error 2)");
}

} // namespace
