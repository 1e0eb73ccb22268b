// What the conversion benchmarks share: a child process's wall time, CPU
// time (user + system, every thread) and peak resident memory; the ffmpeg
// tool run as a child; the benchmark's work folder under $TMPDIR and the
// reference clips made there once; the resizer's size a child writes; the
// median of several rounds.
//
// Header only; for the benchmarks' main threads.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

struct C_run {
  bool ok = false;  // exited with 0
  double wall_s = 0, cpu_s = 0, peak_mb = 0;
};

// Waits for the child `pid` started at `start` and takes its figures.
inline C_run finish_child(pid_t pid, std::chrono::steady_clock::time_point start) {
  C_run run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_s = double(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6 + double(usage.ru_stime.tv_sec) +
              usage.ru_stime.tv_usec / 1e6;
  run.peak_mb = double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Starts `program` (looked up on PATH) with the arguments `all` (the first
// its name) and waits for it.
inline C_run spawn_and_wait(const char* program, std::vector<std::string> all) {
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return {};
  return finish_child(pid, start);
}

// The ffmpeg tool, quiet, overwriting its output.
inline C_run run_ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return spawn_and_wait("ffmpeg", all);
}

// $TMPDIR/<name> (/tmp without TMPDIR), created.
inline std::string bench_work_dir(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
  mkdir(dir.c_str(), 0755);
  return dir;
}

// dir/file, made with the ffmpeg arguments `make` (the output's name goes
// last) when it is not there yet; written under another name first, so a
// run cut short leaves no half clip.  False when ffmpeg fails.
inline bool make_clip_once(const std::string& dir, const std::string& file, std::vector<std::string> make) {
  const std::string clip = dir + "/" + file;
  struct stat st {};
  if (stat(clip.c_str(), &st) == 0) return true;
  const std::string partial = dir + "/partial_" + file;
  make.push_back(partial);
  return run_ffmpeg(make).ok && std::rename(partial.c_str(), clip.c_str()) == 0;
}

// The "W H" a conversion child wrote: 0 x 0 when the file holds none,
// unchanged when there is no file.
inline void read_output_size(const std::string& size_file, unsigned& width, unsigned& height) {
  if (FILE* f = std::fopen(size_file.c_str(), "r")) {
    if (std::fscanf(f, "%u %u", &width, &height) != 2) width = height = 0;
    std::fclose(f);
  }
}

// CINNA_CHAIN_ROUNDS, at least 1.
inline int bench_rounds() {
  const char* text = std::getenv("CINNA_CHAIN_ROUNDS");
  return std::max(1, text ? std::atoi(text) : 1);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
