// Starting this test program again as a second instance of the program: a
// fresh process (not a fork) that runs one test of its own, usually a
// disabled one that exists only as the body of such children.
//
// Header only, for tests of the lowest layers too.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

// Starts this program running only the test `test_name` ("suite.DISABLED_x"),
// with the current environment and standard output thrown away.  `prefix`
// comes first on the command line, its first word the program started (a
// setpriv call, say).  The child's id, or -1 when it cannot start.
inline pid_t start_this_program(const std::string& test_name, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> args = prefix;
  args.insert(args.end(), {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=" + test_name});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int r = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? child : -1;
}
