// The one global environment of a test program.  Each layer's fixture
// header, and each test file that replaces a seam of the program for all its
// tests, adds a step; the steps set up in the order they were added (a
// header's before the file that includes it) before the first test, and tear
// down in the reverse order after the last.
//
//   inline const environment_step ui_step{[] { ui_startup(); }, [] { ui_shutdown(); }};
//
// Header only, for tests of the lowest layers too.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

class test_environment : public ::testing::Environment {
 public:
  struct step {
    std::function<void()> set_up, tear_down;
  };
  static test_environment& instance() {
    // Owned by GoogleTest once added.
    static test_environment* const environment =
        static_cast<test_environment*>(::testing::AddGlobalTestEnvironment(new test_environment));
    return *environment;
  }
  void add(step s) { steps_.push_back(std::move(s)); }

  void SetUp() override {
    for (const step& s : steps_)
      if (s.set_up) s.set_up();
  }
  void TearDown() override {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it)
      if (it->tear_down) it->tear_down();
  }

 private:
  test_environment() = default;
  std::vector<step> steps_;
};

// Adds a step to the program's environment where it is defined.
struct environment_step {
  explicit environment_step(std::function<void()> set_up, std::function<void()> tear_down = {}) {
    test_environment::instance().add({std::move(set_up), std::move(tear_down)});
  }
};
