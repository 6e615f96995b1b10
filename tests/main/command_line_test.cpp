/*
 * Checks how command-line words, environment variables and built-in defaults combine into
 * settings. A value on the command line comes first, then the environment, then the default, and a
 * mode is checked against its allowed names wherever it came from. The functions under test are
 * handed only words or an optional value, so the environment reaches them through the fake
 * platform, which is constructed before they are called. Failures come back as error text inside
 * the result, and the tests compare that text exactly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_platform.h"
#include "main/main.h"

namespace brevant {
namespace {

using Words = std::vector<std::string>;

// An absent option is a success that holds nothing, while an option standing last without a value
// is an error. The name has to match in full, so "--modes x" does not answer for "--mode".
TEST(OptionValue, LookupRules) {
  struct Case {
    Words args;
    std::string name;
    std::optional<std::string> value;  // nothing: absent
    std::string error;                 // non-empty: expected error
  };
  const Case cases[] = {
      {{"--mode", "pause"}, "--mode", "pause", ""},
      {{"--mode=pause"}, "--mode", "pause", ""},
      {{"--mode=pause", "--mode", "kill"}, "--mode", "pause", ""},  // first wins
      {{"--mode="}, "--mode", "", ""},
      {{"--mode", "--update", "off"}, "--mode", "--update", ""},  // next word whatever it is
      {{"--mode"}, "--mode", std::nullopt, "--mode needs a value."},
      {{"--modes", "x"}, "--mode", std::nullopt, ""},
      {{"x", "--clean"}, "--clean", std::nullopt, "--clean needs a value."},
      {{}, "--mode", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = option_value(c.args, c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error);
    } else {
      // The outer result says the lookup worked; *got is itself optional and holds nothing when
      // the option is absent.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.value) << c.name;
    }
  }
}

TEST(ModeOption, OptionEnvironmentAndDefault) {
  fakes::FakePlatform fake;
  EXPECT_EQ(mode_option(Words{}), "kill");
  // An empty variable counts as unset, so the default still applies.
  fake.environment.set("KESTRANE_MODE", "");
  EXPECT_EQ(mode_option(Words{}), "kill");
  fake.environment.set("KESTRANE_MODE", "decide");
  EXPECT_EQ(mode_option(Words{}), "decide");
  EXPECT_EQ(mode_option(Words{"--mode", "pause"}), "pause");
  const std::string bad = "--mode is one of: report, pause, decide, kill.";
  EXPECT_EQ(mode_option(Words{"--mode="}).error(), bad);  // empty option: no env fallback
  EXPECT_EQ(mode_option(Words{"--mode", "Kill"}).error(), bad);
  // A bad variable is refused with the option's own message instead of giving way to the default.
  fake.environment.set("KESTRANE_MODE", "loud");
  EXPECT_EQ(mode_option(Words{}).error(), bad);
  EXPECT_EQ(mode_option(Words{"--mode"}).error(), "--mode needs a value.");
}

TEST(Fallbacks, PresentValuesWinEvenEmpty) {
  fakes::FakePlatform fake;
  fake.environment.set("KESTRANE_ENROLL_KEY", "env-key");
  // An empty string is a present value and stops the fallback; nullopt lets the variable in.
  EXPECT_EQ(enroll_key_fallback(std::string("")), "");
  EXPECT_EQ(enroll_key_fallback(std::nullopt), "env-key");
  fake.environment.set("BREVANT_UPDATE", "");
  EXPECT_EQ(update_fallback(std::nullopt), std::nullopt);
  fake.environment.set("BREVANT_LEARN_HOURS", "\xff");  // not valid text: unset
  EXPECT_EQ(learn_hours_fallback(std::nullopt), std::nullopt);
  EXPECT_EQ(default_on(), "on");
  EXPECT_EQ(default_learn_hours(), "24");
}

TEST(Flags, ExactComparison) {
  EXPECT_TRUE(has_patient_flag(Words{"--label", "x", "--patient"}));
  EXPECT_FALSE(has_patient_flag(Words{"--patient=yes"}));
  EXPECT_TRUE(has_reset_flag(Words{"--reset"}));
  EXPECT_EQ(case_argument(Words{}, "trust").error(), "Give the case id: brevant trust <case>");
  // The first word is taken as the case id even when it looks like an option.
  EXPECT_EQ(case_argument(Words{"--x"}, "stop"), "--x");
}

// A relative folder as the state folder becomes: joined to the working folder.
std::string from_here(const std::string& relative) {
  // On a POSIX system "." becomes the working folder with a trailing slash, because
  // lexically_normal keeps the slash when it drops the dot.
  return std::filesystem::absolute(relative).lexically_normal().string();
}

TEST(StateFolder, OptionEnvironmentAndProgramData) {
  fakes::FakePlatform fake;
  struct Case {
    Words args;
    std::map<std::string, std::string> env;
    std::string folder;
    Words rest;
  };
  // The option counts only ahead of the command: after "run" it stays in the words and the
  // variable decides. An empty KESTRANE_STATE_DIR is passed over, but an empty ProgramData is
  // used, which leaves the relative folder "Kestrane".
  const Case cases[] = {
      {{"--state-dir", "/s", "run"}, {}, "/s", {"run"}},
      {{"--state-dir=/s", "run"}, {}, "/s", {"run"}},
      {{"--state-dir=", "cases"}, {}, from_here("."), {"cases"}},
      {{"--state-dir", "rel/s", "cases"}, {}, from_here("rel/s"), {"cases"}},
      {{"cases"}, {{"KESTRANE_STATE_DIR", "s"}}, from_here("s"), {"cases"}},
      {{"run", "--state-dir", "/x"},
       {{"KESTRANE_STATE_DIR", "/env"}},
       "/env",
       {"run", "--state-dir", "/x"}},
      {{"run"}, {{"KESTRANE_STATE_DIR", ""}, {"ProgramData", "/pd"}}, "/pd/Kestrane", {"run"}},
      {{"run"}, {{"ProgramData", ""}}, from_here("Kestrane"), {"run"}},
      // The fake's default folder names no root on this system.
      {{"run"}, {}, from_here("C:\\ProgramData/Kestrane"), {"run"}},
  };
  for (const Case& c : cases) {
    // A new fake for each row keeps one row's variables out of the next.
    fakes::FakePlatform scoped;
    scoped.system.separator = '/';  // the expected folders above are joined with '/'
    for (const auto& [k, v] : c.env) scoped.environment.set(k, v);
    // settle_state_folder removes the option and its value from the words it is given, so it works
    // on a copy that is then compared with rest.
    Words args = c.args;
    auto folder = settle_state_folder(args);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, c.folder);
    EXPECT_EQ(args, c.rest);
  }
  Words alone{"--state-dir"};
  EXPECT_EQ(settle_state_folder(alone).error(), "--state-dir needs a value.");
}

}  // namespace
}  // namespace brevant
