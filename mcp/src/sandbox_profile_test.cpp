// The sandbox profile text by tables: path rules, the sorted defaults with
// the command and its parent, the server's own paths as written, the write
// group and the network line; and the profile read back by the sandbox
// program, which refuses what it does not know.
#include "mcp/src/sandbox_profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace korvend::mcp {
namespace {

// Ends inside the open read group, so every expected profile still has to add its path rules and
// the closing parenthesis.
constexpr char kHead[] =
    "(version 1)\n(deny default)\n(allow process*)\n(allow signal (target self))\n"
    "(allow sysctl-read)\n(allow file-read-metadata)\n(allow file-read*";

// The default read group of a command without "/" on a machine without the
// two macOS folders.
constexpr char kDefaults[] =
    " \n(literal \"/Library/Apple\")"
    " \n(literal \"/System/Library\")"
    " \n(subpath \"/bin\")"
    " \n(literal \"/dev/null\")"
    " \n(literal \"/dev/random\")"
    " \n(literal \"/dev/urandom\")"
    " \n(subpath \"/usr/bin\")"
    " \n(subpath \"/usr/lib\")"
    " \n(subpath \"/usr/share\")";

// Works on a real folder, because the choice between subpath and literal depends on what exists on
// disk.
TEST(SandboxProfileTest, PathRules) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  // The rule keeps the link's own path and takes only the kind, a folder, from its target.
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
  const std::string d = dir.path().string();
  struct Case {
    std::string path;
    std::string rule;
  };
  // The root loses its only slash and becomes an empty subpath. In the last case the path is q, a
  // backslash, a quote and a slash: the slash makes it a subpath and is cut, and the other two
  // special characters each gain a backslash.
  const Case cases[] = {
      {d + "/folder", "\n(subpath \"" + d + "/folder\")"},
      {d + "/folder///", "\n(subpath \"" + d + "/folder\")"},
      {d + "/link", "\n(subpath \"" + d + "/link\")"},  // followed to its folder
      {d + "/missing", "\n(literal \"" + d + "/missing\")"},
      {d + "/missing/", "\n(subpath \"" + d + "/missing\")"},  // the slash decides
      {"/dev/null", "\n(literal \"/dev/null\")"},
      {"/", "\n(subpath \"\")"},
      {"a\"b", "\n(literal \"a\\\"b\")"},
      {"a\\b", "\n(literal \"a\\\\b\")"},
      {"q\\\"/", "\n(subpath \"q\\\\\\\"\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(sandbox_path_rule(c.path), c.rule) << c.path;
}

TEST(SandboxProfileTest, Profiles) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "data");
  std::filesystem::create_directory(dir / "bin");
  const std::string d = dir.path().string();
  struct Case {
    const char* what;
    std::string command;
    McpStdioSandbox sandbox;
    std::string profile;
  };
  // The file names are not created, so they become literals, while data and bin exist and become
  // subpaths. The third case expects the temporary folder to sort between /dev/urandom and
  // /usr/bin, as a path below /tmp does. In the last case "HOME" leaves no trace in the profile.
  const Case cases[] = {
      {"a plain command name and nothing else", "node", {}, kHead + std::string(kDefaults) + ")\n"},
      {"a folder with a trailing slash, then a file, as written and after the defaults",
       "node",
       {false, {d + "/data/", d + "/data/file.txt", d + "/data/"}, {}, {}},
       kHead + std::string(kDefaults) + " \n(subpath \"" + d + "/data\") \n(literal \"" + d +
           "/data/file.txt\") \n(subpath \"" + d + "/data\")" + ")\n"},
      {"an absolute command adds itself and its folder to the sorted defaults",
       d + "/bin/server",
       {},
       kHead +
           std::string(" \n(literal \"/Library/Apple\") \n(literal \"/System/Library\")"
                       " \n(subpath \"/bin\") \n(literal \"/dev/null\") \n(literal "
                       "\"/dev/random\") \n(literal \"/dev/urandom\")") +
           " \n(subpath \"" + d + "/bin\") \n(literal \"" + d + "/bin/server\")" +
           " \n(subpath \"/usr/bin\") \n(subpath \"/usr/lib\") \n(subpath \"/usr/share\")" + ")\n"},
      {"a command in a default folder adds no duplicate",
       "/usr/bin/node",
       {},
       kHead +
           std::string(" \n(literal \"/Library/Apple\") \n(literal \"/System/Library\")"
                       " \n(subpath \"/bin\") \n(literal \"/dev/null\") \n(literal "
                       "\"/dev/random\") \n(literal \"/dev/urandom\") \n(subpath \"/usr/bin\")"
                       " \n(literal \"/usr/bin/node\") \n(subpath \"/usr/lib\")"
                       " \n(subpath \"/usr/share\")") +
           ")\n"},
      {"write paths and the network",
       "node",
       {true, {}, {d + "/data", d + "/out.log"}, {"HOME"}},
       kHead + std::string(kDefaults) + ")\n(allow file-write* \n(subpath \"" + d +
           "/data\") \n(literal \"" + d + "/out.log\"))\n(allow network*)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sandbox_profile(c.command, c.sandbox), c.profile) << c.what;
  }
}

TEST(SandboxProfileTest, AProfileReadsBackAsItsRules) {
  testing::TempDir dir;
  // A path made to close the string and add a rule of its own.
  const std::string sly = dir.path().string() + "/x\") (allow network*) (literal \"\\";
  // The root is included because it is written as an empty subpath and has to come back as "/".
  McpStdioSandbox sandbox{false, {sly, "/"}, {dir.path().string()}, {}};
  Result<SandboxRules> rules = parse_sandbox_profile(sandbox_profile("/usr/bin/node", sandbox));
  ASSERT_TRUE(rules) << rules.error().report();
  EXPECT_FALSE(rules->network);
  // Nine defaults, the command's own path and two configured paths make 12. The command's folder,
  // /usr/bin, is a default already and adds none.
  ASSERT_EQ(rules->read.size(), 12u);
  // The first ten entries are sorted by byte value, so the capitals of /Library and /System come
  // before /bin at index 2.
  EXPECT_EQ(rules->read[0], (SandboxPathRule{"/Library/Apple", false}));
  EXPECT_EQ(rules->read[2], (SandboxPathRule{"/bin", true}));
  // The configured paths follow the ten sorted ones. The sly path must come back whole, as one
  // literal: its quote must not end the string, and its final backslash must not swallow the
  // closing quote.
  EXPECT_EQ(rules->read[10], (SandboxPathRule{sly, false}));
  EXPECT_EQ(rules->read[11], (SandboxPathRule{"/", true}));
  EXPECT_EQ(rules->write, (std::vector<SandboxPathRule>{{dir.path().string(), true}}));

  // The same paths with the network allowed, so the flag read back can come only from the rule of
  // its own.
  sandbox.allow_network = true;
  Result<SandboxRules> networked = parse_sandbox_profile(sandbox_profile("node", sandbox));
  ASSERT_TRUE(networked);
  EXPECT_TRUE(networked->network);
}

TEST(SandboxProfileTest, WhatTheSandboxProgramDoesNotKnowIsRefused) {
  // The smallest accepted start, so each case built on it fails because of what follows.
  const std::string head = "(version 1)\n(deny default)\n";
  struct Case {
    std::string profile;
    std::string error;
  };
  // The first case lacks the deny form, and the read rule alone does not make up for it. The
  // regex's # is read as an atom before the string, so the message shows a space between them. The
  // unclosed literal takes in both parentheses as text and is reported as a string. The head is 12
  // + 15 = 27 bytes long, so the stray word starts at byte 27, counted from 0.
  const Case cases[] = {
      {"(version 1)\n(allow file-read* (subpath \"/\"))",
       "sandbox profile: \"(version 1)\" and \"(deny default)\" are required"},
      {head + "(allow default)", "sandbox profile: unsupported rule (allow default)"},
      {head + "(allow network-outbound (remote tcp))",
       "sandbox profile: unsupported rule (allow network-outbound (remote tcp))"},
      {head + "(allow file-write* (regex #\"^/tmp\"))",
       "sandbox profile: unsupported path rule (regex # \"^/tmp\")"},
      {head + "(allow file-read* (subpath /usr))",
       "sandbox profile: unsupported path rule (subpath /usr)"},
      {head + "(allow file-read* (literal \"/x))", "sandbox profile: unclosed string"},
      {head + "(allow file-read*", "sandbox profile: unclosed parenthesis"},
      {head + "allow", "sandbox profile: unexpected text at byte 27"},
  };
  for (const Case& c : cases) {
    Result<SandboxRules> rules = parse_sandbox_profile(c.profile);
    // Has to stop the test on a profile that was accepted, as error() may be read only from a
    // failed result.
    ASSERT_FALSE(rules) << c.profile;
    EXPECT_EQ(rules.error().message(), c.error) << c.profile;
  }
}

}  // namespace
}  // namespace korvend::mcp
