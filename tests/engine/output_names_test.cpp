// The names a run's outputs take: what counts as taken, what as a file of
// an earlier run, and how each policy treats the latter.
#include "engine/output_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// A regular file at a wanted name counts as existing, and the policy decides: replace keeps the
// base, keep_both takes the next number, skip marks the output skipped. A link, folder, pipe or
// second name of the source is never replaced: the base moves on to "clip-2" even under replace,
// and existing stays 0.
TEST(OutputNames, WhatStandsAtANameDecidesTheBase) {
  struct name_case {
    const char* name;
    std::function<void(const std::string& dir)> setup;  // what stands in dir before the plan
    bool make_pdb;
    existing_outputs policy;
    std::string base;  // the chosen base, relative to dir
    bool renamed, skipped;
    size_t existing;  // files of earlier runs found at the wanted names
  };
  // The stream is a temporary that closes at the end of the statement, so the file is on disk when
  // the plan is made. The setups hold this lambda by reference.
  auto file = [](const std::string& path) { std::ofstream(path) << "x"; };
  const std::vector<name_case> cases = {
      {"nothing there", [](const std::string&) {}, false, existing_outputs::replace, "clip", false, false, 0},
      {"a file of an earlier run, replaced", [&](const std::string& d) { file(d + "clip.avi"); }, false,
       existing_outputs::replace, "clip", false, false, 1},
      {"a file of an earlier run, kept", [&](const std::string& d) { file(d + "clip.avi"); }, false,
       existing_outputs::keep_both, "clip-2", true, false, 1},
      {"a file of an earlier run, skipped", [&](const std::string& d) { file(d + "clip.avi"); }, false,
       existing_outputs::skip, "clip", false, true, 1},
      {"its .sub exists", [&](const std::string& d) { file(d + "clip.sub"); }, false, existing_outputs::keep_both,
       "clip-2", true, false, 1},
      {"a dangling symbolic link", [](const std::string& d) { fs::create_symlink(d + "nowhere", d + "clip.avi"); },
       false, existing_outputs::replace, "clip-2", true, false, 0},
      {"a folder", [](const std::string& d) { fs::create_directory(d + "clip.avi"); }, false, existing_outputs::replace,
       "clip-2", true, false, 0},
      {"a named pipe", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "clip.avi").c_str(), 0600), 0); }, false,
       existing_outputs::replace, "clip-2", true, false, 0},
      {"a hard link to the source",
       [](const std::string& d) { fs::create_hard_link(d + "src/clip.avi", d + "clip.avi"); }, false,
       existing_outputs::replace, "clip-2", true, false, 0},
      {"a leftover .tmp and temporaries steer nothing",
       [&](const std::string& d) {
         // None of these is a name the run would write, so "clip" stays free even with the .pdb
         // wanted.
         file(d + "clip.tmp");
         file(d + "clip.pdb.part");
         file(d + ".cinnabrook-0123456789abcdef.part");
       },
       true, existing_outputs::replace, "clip", false, false, 0},
      {"the next names taken too",
       [&](const std::string& d) {
         // A base is free only if each of its names is. The folder clip.pdb rules out "clip", and
         // clip-2.sub alone rules out "clip-2" although its .avi and .pdb are free, so "clip-3" is
         // chosen.
         fs::create_directory(d + "clip.pdb");
         fs::create_directory(d + "clip-2.sub");
       },
       true, existing_outputs::replace, "clip-3", true, false, 0},
  };
  const scratch_folder scratch{"cinna_output_names"};
  for (const name_case& test : cases) {
    SCOPED_TRACE(test.name);
    // The difference of addresses is the case's index and holds only because test refers into
    // cases; a copy would break it. The closing slash lets setups append names directly.
    const std::string dir = scratch.path() + "/" + std::to_string(&test - cases.data()) + "/";
    fs::create_directories(dir + "src");
    // Written before the setup runs, because the hard link case needs a source to link to. It lies
    // in src, so it does not itself occupy "clip" in dir.
    std::ofstream(dir + "src/clip.avi") << "the source";
    test.setup(dir);
    C_output_request request;
    request.base = C_string((dir + "clip").c_str());
    request.clip = C_string((dir + "src/clip.avi").c_str());
    request.subtitles = C_string((dir + "src/clip.srt").c_str());
    request.writes_subtitle_file = true;
    const std::vector<C_output_choice> plan = plan_outputs({request}, test.make_pdb, test.policy);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_STREQ(plan[0].base.c_str(), (dir + test.base).c_str());
    EXPECT_EQ(plan[0].renamed, test.renamed);
    EXPECT_EQ(plan[0].skipped, test.skipped);
    EXPECT_EQ(plan[0].existing.size(), test.existing);
  }
}

// The folder is empty, so the three requests can collide only with each other. Even the replace
// policy must not let one segment overwrite another's output.
TEST(OutputNames, ASegmentNeverTakesAnotherSegmentsNames) {
  const scratch_folder scratch{"cinna_output_names"};
  const std::string dir = scratch.path() + "/";
  std::vector<C_output_request> requests(3);
  for (C_output_request& r : requests) r.base = C_string((dir + "clip").c_str());
  // Only the second request has a subtitle file, yet the third still moves on to "clip-3": sharing
  // the .avi name is enough.
  requests[1].writes_subtitle_file = true;
  const std::vector<C_output_choice> plan = plan_outputs(requests, false, existing_outputs::replace);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_STREQ(plan[0].base.c_str(), (dir + "clip").c_str());
  EXPECT_STREQ(plan[1].base.c_str(), (dir + "clip-2").c_str());
  EXPECT_STREQ(plan[2].base.c_str(), (dir + "clip-3").c_str());
  EXPECT_TRUE(plan[2].renamed);
  EXPECT_EQ(output_names(plan[1].base, true, true).size(), 2u);  // .pdb, .sub
}

// Only a name that exists is taken: any other answer ends the search at
// once with the reason, and the search ends after the last number.
TEST(OutputNames, ANameThatCannotBeLookedAtEndsTheSearch) {
  const scratch_folder scratch{"cinna_output_names"};
  const std::string dir = scratch.path() + "/";
  std::ofstream(dir + "plain") << "a file, not a folder";
  fs::create_directory(dir + "full");
  // Occupies c.avi, c-2.avi and so on up to the last number tried. The first name carries no
  // number, as in the names the plan makes.
  for (int n = 1; n <= last_free_name_number; ++n)
    std::ofstream(dir + "full/c" + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".avi");
  struct failure_case {
    std::string base;
    existing_outputs policy;
    output_failure failed;
    std::string says;
  };
  // In the first case 252 letters and ".avi" make 256 characters, one more than the 255 usual for
  // a Linux file name. In the second the lookup fails because a parent is a file, which must not
  // be mistaken for a free name.
  const std::vector<failure_case> cases = {
      {dir + std::string(252, 'n'), existing_outputs::replace, output_failure::name,
       "The file name is too long: '" + std::string(252, 'n') + ".avi'"},
      {dir + "plain/clip", existing_outputs::replace, output_failure::destination,
       "The destination is not a folder: '" + dir + "plain/'"},
      {dir + "full/c", existing_outputs::keep_both, output_failure::name,
       "No free name: 'c' to 'c-9999' are all taken"},
  };
  for (const failure_case& test : cases) {
    SCOPED_TRACE(test.says);
    C_output_request request;
    request.base = C_string(test.base.c_str());
    const std::vector<C_output_choice> plan = plan_outputs({request}, false, test.policy);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].failed, test.failed);
    EXPECT_EQ(std::string(plan[0].failure.c_str()), test.says);
    // A failed choice keeps the base as requested, not the last candidate tried.
    EXPECT_STREQ(plan[0].base.c_str(), test.base.c_str());
  }
}

}  // namespace
