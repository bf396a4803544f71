/*
 * Checks when AgentSettingsAnswers keeps an answer and when it gives it back. Stamps are made up
 * around one fixed time that is also passed as the time of the look, so the test needs neither
 * files nor waiting.
 */
#include "daemon/src/config/agent_settings.hpp"

#include <gtest/gtest.h>

namespace korvend::daemon {
namespace {

using std::chrono::system_clock;

// Size is the same in every stamp made here, so two of them differ only by time and inode.
fs::FileStamp stamp_changed_at(system_clock::time_point at, uint64_t inode = 7) {
  fs::FileStamp stamp;
  stamp.exists = true;
  stamp.inode = inode;
  stamp.size = 10;
  stamp.modified_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  stamp.changed_ns = stamp.modified_ns;
  return stamp;
}

TEST(AgentSettingsAnswersTest, KeepsOnlyAnswersOfASettledUnchangedFile) {
  const auto now = system_clock::now();
  const fs::FileStamp old = stamp_changed_at(now - std::chrono::seconds(5));
  // 300 ms falls inside the one second limit, while the 5 s of the other stamps is well past it.
  const fs::FileStamp fresh = stamp_changed_at(now - std::chrono::milliseconds(300));
  // Same times and size as old but another inode, as when a file is replaced by a new one.
  const fs::FileStamp replaced = stamp_changed_at(now - std::chrono::seconds(5), 8);
  struct Case {
    const char* name;
    fs::FileStamp before, after;
    bool kept;
  };
  const Case cases[] = {
      {"settled and unchanged", old, old, true},
      {"changed while read", old, replaced, false},
      {"changed under a second ago", fresh, fresh, false},
      {"missing", fs::FileStamp{}, fs::FileStamp{}, true},
      {"made while read", fs::FileStamp{}, old, false},
  };
  for (const Case& c : cases) {
    AgentSettingsAnswers answers;
    answers.keep(c.before, c.after, "body", now);
    // Looks up by the before stamp, the one an answer is kept under.
    EXPECT_EQ(answers.find(c.before).has_value(), c.kept) << c.name;
  }

  AgentSettingsAnswers answers;
  answers.keep(old, old, "body", now);
  EXPECT_EQ(answers.find(old), "body");
  EXPECT_FALSE(answers.find(replaced)) << "another file";
  EXPECT_FALSE(answers.find(fs::FileStamp{})) << "the file removed";
  answers.clear();
  EXPECT_FALSE(answers.find(old));
}

}  // namespace
}  // namespace korvend::daemon
