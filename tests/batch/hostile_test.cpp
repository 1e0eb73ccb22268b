// What a hostile file, a hostile folder or another user on the same
// computer does to a run: one table, one row per case.  Each row prepares a
// scene in a scratch folder, runs the built cinnabrook-convert on it and
// waits for it to end (a run that hangs is caught by this test's own
// timeout), then checks the exit status, a line it said, the files of the
// destination, and that every file the scene made before the run is still
// there, byte for byte.
//
// To add a case, add a row to `hostile_cases()`.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/file.h"
#include "platform/win/messages.h"
#include "tests/app/app_fixture.h"
#include "tests/app/test_app.h"
#include "tests/support/avi_probe.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr uid_t unprivileged_id = 65534;  // nobody

std::string converter_path() {
  const char* binary = std::getenv("CINNA_BINARY_DIR");
  return std::string(binary ? binary : ".") + "/app/cinnabrook-convert";
}

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// One case's corner: a scratch folder below /tmp (which another user can
// reach), a home for the converter, clips and a destination inside it.
struct scene {
  std::string root;  // the scratch folder
  std::string out;   // the destination, "-d"
  // The program runs as the unprivileged user (when this test runs as root):
  // a folder's rights mean nothing to root.
  bool as_other_user = false;
  // Where standard output goes; empty: a file of the scene.
  std::string stdout_path;
  // The converter's working folder; empty: this test's.
  std::string cwd;
  // Arguments of a second converter started at the same moment (another
  // run into the same destination), none when empty.  It must end with the
  // same status.
  std::vector<std::string> alongside;
  // Run after the converter ended, before the checks (unmounting, say).
  std::function<void()> after;
  // Files (paths relative to root) that must be there afterwards, unchanged.
  std::vector<std::string> kept;
  // Why the row cannot run on this machine; empty when it can.
  std::string skip;

  // A scene in `scratch`, writing into its "out".
  explicit scene(const std::string& scratch) : root(scratch), out(scratch + "/out") {}

  // A copy of a fixture clip at `name` (relative to root).
  std::string clip(fixture_kind kind, const std::string& name) const {
    const std::string path = root + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(fixture_path(kind), path, fs::copy_options::overwrite_existing);
    return path;
  }
  // A file of the scene that the run must leave alone.
  std::string keep(const std::string& name, const std::string& bytes) {
    const std::string path = root + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    kept.push_back(name);
    return path;
  }
  // Makes the destination; at the run's first write into it, another
  // program makes `name` there.
  void take_at_first_write(const std::string& name) const {
    fs::create_directories(out);
    auto taken = std::make_shared<bool>(false);
    set_file_fault_hook([dir = out, name, taken](file_operation operation, const char* path) -> DWORD {
      if (operation == file_operation::write_file && !*taken && std::string(path).rfind(dir, 0) == 0) {
        *taken = true;
        std::ofstream(dir + "/" + name) << "another program's";
      }
      return ERROR_SUCCESS;
    });
  }
};

struct run_result {
  int status = -1;
  std::string err;
};

// Starts the converter with `args` in the scene's home; `tag` names its
// output files in the scene.
pid_t start_converter(scene& s, const std::vector<std::string>& args, const std::string& tag) {
  const std::string home = s.root + "/home";
  fs::create_directories(home + "/.config");
  fs::create_directories(home + "/run");
  fs::permissions(home + "/run", fs::perms::owner_all);
  const bool other = s.as_other_user && geteuid() == 0;
  if (other) {
    for (const auto& e : fs::recursive_directory_iterator(home)) (void)lchown(e.path().c_str(), unprivileged_id, 0);
    (void)chown(home.c_str(), unprivileged_id, 0);
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
        entry.rfind("XDG_RUNTIME_DIR=", 0) == 0)
      continue;
    env_text.push_back(entry);
  }
  env_text.push_back("HOME=" + home);
  env_text.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env_text.push_back("XDG_RUNTIME_DIR=" + home + "/run");
  std::vector<std::string> arg_text;
  if (other)
    arg_text = {"/usr/bin/setpriv", "--reuid=" + std::to_string(unprivileged_id),
                "--regid=" + std::to_string(unprivileged_id), "--clear-groups", "--"};
  arg_text.push_back(converter_path());
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> envp, argv;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string err_path = s.root + "/" + tag + ".err";
  const std::string out_path = s.stdout_path.empty() ? s.root + "/" + tag + ".out" : s.stdout_path;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0 || (!s.cwd.empty() && ::chdir(s.cwd.c_str()) != 0)) _exit(126);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Waits for the converter started as `tag` to end, however long that takes.
run_result wait_for_converter(scene& s, pid_t pid, const std::string& tag) {
  run_result result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = read_file_bytes(s.root + "/" + tag + ".err");
  return result;
}

struct hostile_case {
  const char* name;
  // Makes the scene and gives the converter's arguments.
  std::function<std::vector<std::string>(scene&)> setup;
  int status;
  std::string says;                  // a text of stderr
  std::vector<std::string> outputs;  // the destination's names afterwards, sorted
  // When given, checks the names instead (outputs then lists some of them).
  std::function<void(const std::vector<std::string>&)> check_outputs = {};
};

// A FAT image mounted through FUSE at `dir`, unmounted by the scene's `after`.
bool mount_fat_card(scene& s, const std::string& dir) {
  if (!have_program("/usr/sbin/mkfs.vfat") || !have_program("/usr/bin/fusefat") || ::access("/dev/fuse", R_OK) != 0) {
    s.skip = "no fusefat, mkfs.vfat or /dev/fuse";
    return false;
  }
  const std::string image = s.root + "/card.img";
  fs::create_directories(dir);
  const std::string make = "truncate -s 32M '" + image + "' && /usr/sbin/mkfs.vfat '" + image + "' > /dev/null";
  const std::string mount = "/usr/bin/fusefat -o rw+ '" + image + "' '" + dir + "' > /dev/null 2>&1";
  if (std::system(make.c_str()) != 0 || std::system(mount.c_str()) != 0) {
    s.skip = "the FAT image cannot be mounted here";
    return false;
  }
  s.after = [dir] {
    if (std::system(("fusermount -u '" + dir + "' 2>/dev/null").c_str()) != 0) (void)::umount2(dir.c_str(), MNT_DETACH);
  };
  return true;
}

std::vector<hostile_case> hostile_cases() {
  return {
      {"a destination the user cannot read",
       [](scene& s) {
         s.as_other_user = true;
         const std::string clip = s.clip(fixture_kind::video_only, "clip.avi");
         fs::create_directories(s.out);
         fs::permissions(s.out, fs::perms::owner_read | fs::perms::owner_write);
         return std::vector<std::string>{"-d", s.out, clip};
       },
       1,
       "Convert error: The destination cannot be read: '",
       {}},
      {"a folder inside another user's private home",
       [](scene& s) {
         s.as_other_user = true;
         if (geteuid() != 0) s.skip = "needs a second user";
         const std::string clip = s.clip(fixture_kind::video_only, "clip.avi");
         fs::create_directories(s.root + "/private/out");
         fs::permissions(s.root + "/private", fs::perms::owner_all);
         if (geteuid() == 0) (void)chown((s.root + "/private").c_str(), 0, 0);
         return std::vector<std::string>{"-d", s.root + "/private/out", clip};
       },
       1,
       "Convert error: The destination cannot be read: '",
       {}},
      {"-d naming a file",
       [](scene& s) {
         const std::string clip = s.clip(fixture_kind::video_only, "clip.avi");
         s.keep("afile", "not a folder");
         return std::vector<std::string>{"-d", s.root + "/afile", clip};
       },
       1,
       "The destination is not a folder: '",
       {}},
      {"a 241-character name cut in 100 with --keep-both: one byte too long",
       [](scene& s) {
         // The clip's path stays within the program's 259 characters (the
         // scratch folder's name is short for it), while "-2" makes the last
         // output's name one byte longer than a name may be.
         const std::string title(241, 'n');
         const std::string clip = s.clip(fixture_kind::video_only, title + ".avi");
         s.keep("out/" + title + "(100_100).avi", "an earlier run's");
         return std::vector<std::string>{"-d", s.out, "--keep-both", "--split", "100", "--end", "0.2", clip};
       },
       1,
       "The file name is too long: '" + std::string(241, 'n') + "(100_100)-2.avi'",
       {std::string(241, 'n') + "(100_100).avi"},
       [](const std::vector<std::string>& names) {
         // The earlier output and the pieces that had a picture (those
         // without one are named as such).
         EXPECT_GE(names.size(), 2u);
         for (const std::string& name : names) EXPECT_EQ(name.rfind(std::string(241, 'n') + "(", 0), 0u) << name;
       }},
      {"a backslash is part of a name",
       [](scene& s) {
         const std::string a = s.clip(fixture_kind::video_only, "clips/back\\slash.avi");
         const std::string b = s.clip(fixture_kind::video_only, "clips/\\.avi");
         return std::vector<std::string>{"-d", s.out, a, b};
       },
       0,
       "2 of 2 segments converted",
       {"\\.avi", "back\\slash.avi"}},
      {"temporaries of others are left alone, stale ones of a killed run removed",
       [](scene& s) {
         const std::string clip = s.clip(fixture_kind::video_only, "clip.avi");
         s.keep("out/clip.avi.part", "someone's");
         s.keep("out/clip.tmp", "someone's");
         s.keep("out/.cinnabrook-0123456789ABCDEF.part", "not of the program's form");
         // A temporary of the program's own that nobody holds: a killed run's.
         std::ofstream(s.out + "/.cinnabrook-00000000deadbeef.part") << "half a file";
         return std::vector<std::string>{"-d", s.out, "--pdb", clip};
       },
       0,
       "1 of 1 segment converted",
       {".cinnabrook-0123456789ABCDEF.part", "clip.avi.part", "clip.pdb", "clip.tmp"}},
      {"two runs at once with --keep-both: the one that finishes second takes the next free name",
       [](scene& s) {
         const std::string clip = s.clip(fixture_kind::avi_mpeg4_mp3, "clip.avi");
         s.alongside = {"-d",
                        s.out,
                        "--keep-both",
                        "--subtitles",
                        s.keep("clip.srt",
                               "1\n00:00:00,000 --> "
                               "00:00:01,000\nHi\n"),
                        clip};
         return s.alongside;
       },
       0,
       "Converted: ",
       {"clip-2.avi", "clip.avi"}},
      {"a FIFO as a clip",
       [](scene& s) {
         fs::create_directories(s.out);
         const std::string fifo = s.root + "/f.mp4";
         if (::mkfifo(fifo.c_str(), 0600) != 0) s.skip = "no FIFO can be made here";
         return std::vector<std::string>{"-d", s.out, fifo};
       },
       1,
       "f.mp4' is not a regular file",
       {}},
      {"a settings store that is a FIFO",
       [](scene& s) {
         const std::string store = s.root + "/home/.config/Dunmarrow/Cinnabrook";
         fs::create_directories(store);
         if (::mkfifo((store + "/HKEY_CURRENT_USER.reg").c_str(), 0600) != 0) s.skip = "no FIFO can be made here";
         const std::string clip = s.clip(fixture_kind::video_only, "clip.avi");
         return std::vector<std::string>{"-d", s.out, "--end", "0.2", clip};
       },
       0,
       "1 of 1 segment converted",
       {"clip.avi"}},
      {"the sound dated a million seconds on from its 30th packet",
       [](scene& s) {
         const std::string clip = s.root + "/clip.mkv";
         const bool made = remux_retimed(fixture_path(fixture_kind::mkv_float_51), clip, "matroska",
                                         [](bool video, int n, packet_times& t) {
                                           constexpr int64_t far = int64_t{10'000'000} * 1'000'000;
                                           if (!video && n >= 30) t.pts += far, t.dts += far;
                                         });
         if (!made) s.skip = "the retimed clip cannot be made";
         return std::vector<std::string>{"-d", s.out, clip};
       },
       0,
       "1 of 1 segment converted",
       {"clip.avi"}},
      {"a clip without a picture",
       [](scene& s) {
         fs::create_directories(s.out);
         const std::string clip = s.clip(fixture_kind::audio_only, "clip.wav");
         return std::vector<std::string>{"-d", s.out, clip};
       },
       1,
       "Can't insert video resize filter to graph.\n    The clip has no video stream.",
       {}},
      {"a subtitle file beside the clip that cannot be read",
       [](scene& s) {
         const std::string clip = s.clip(fixture_kind::video_only, "clip.avi");
         if (::mkfifo((s.root + "/clip.srt").c_str(), 0600) != 0) s.skip = "no FIFO can be made here";
         return std::vector<std::string>{"-d", s.out, "--end", "0.2", clip};
       },
       0,
       "Subtitle file not used: '",
       {"clip.avi"}},
      {"--json to a full standard output",
       [](scene& s) {
         s.stdout_path = "/dev/full";
         const std::string clip = s.clip(fixture_kind::video_only, "clip.avi");
         return std::vector<std::string>{"-d", s.out, "--json", "--end", "0.2", clip};
       },
       1,
       "cinnabrook-convert: the standard output cannot be written: No space left on device",
       {"clip.avi"}},
      {"a FAT card through FUSE: names differ in case only, the rename flag is refused",
       [](scene& s) {
         const std::string clip = s.clip(fixture_kind::avi_mpeg4_mp3, "clip.avi");
         const std::string subtitles = s.keep("clip.srt", "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
         if (!mount_fat_card(s, s.out)) return std::vector<std::string>{};
         s.keep("out/CLIP(1_2).AVI", "in capitals");
         return std::vector<std::string>{"-d", s.out, "--keep-both", clip, "--subtitles", subtitles, clip};
       },
       0,
       "2 of 2 segments converted",
       {"CLIP(1_2).AVI", "clip(1_2)-2.avi", "clip(2_2).avi"}},
  };
}

TEST(Hostile, EveryCaseEndsWithItsMessageAndTouchesNoFileItDidNotMake) {
  ASSERT_TRUE(have_program(converter_path())) << converter_path();
  for (const hostile_case& test : hostile_cases()) {
    SCOPED_TRACE(test.name);
    // A short name: one row needs the clip's whole path short.
    const scratch_folder scratch{"h", "/tmp"};
    scene s(scratch.path());
    fs::permissions(s.root, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const std::vector<std::string> args = test.setup(s);
    if (!s.skip.empty()) {
      std::cout << "[ skipped  ] " << test.name << ": " << s.skip << "\n";
      if (s.after) s.after();
      continue;
    }
    // Another user reads the clips and writes the destination when the row
    // says so; the folders the row locked stay locked.
    if (s.as_other_user && geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(s.root, fs::directory_options::skip_permission_denied)) {
        if (e.path().string().rfind(s.root + "/private", 0) == 0) continue;
        (void)lchown(e.path().c_str(), unprivileged_id, unprivileged_id);
      }
      (void)chown(s.root.c_str(), unprivileged_id, unprivileged_id);
    }
    std::map<std::string, std::string> kept;
    for (const std::string& name : s.kept) kept[name] = read_file_bytes(s.root + "/" + name);

    const pid_t first = start_converter(s, args, "converter");
    const pid_t second = s.alongside.empty() ? -1 : start_converter(s, s.alongside, "alongside");
    run_result run = wait_for_converter(s, first, "converter");
    if (second > 0) {
      const run_result other = wait_for_converter(s, second, "alongside");
      EXPECT_EQ(other.status, test.status) << other.err;
      run.err += other.err;
    }
    std::vector<std::string> outputs;
    std::error_code error;
    if (fs::is_directory(s.out, error)) {
      fs::permissions(s.out, fs::perms::owner_all, fs::perm_options::add, error);
      outputs = file_names_in(s.out);
    }

    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_NE(run.err.find(test.says), std::string::npos) << run.err;
    if (test.check_outputs) {
      test.check_outputs(outputs);
      for (const std::string& name : test.outputs)
        EXPECT_NE(std::find(outputs.begin(), outputs.end(), name), outputs.end()) << name;
    } else {
      EXPECT_EQ(outputs, test.outputs) << run.err;
    }
    for (const auto& [name, bytes] : kept) {
      EXPECT_TRUE(fs::exists(s.root + "/" + name)) << name << " was removed";
      EXPECT_TRUE(read_file_bytes(s.root + "/" + name) == bytes) << name << " was changed";
    }
    // What the run made plays.
    for (const std::string& name : outputs) {
      if (kept.count("out/" + name) || fs::path(name).extension() != ".avi") continue;
      const avi_probe made = probe_avi(s.out + "/" + name);
      EXPECT_TRUE(made.opened && made.video_frames > 0 && made.decode_errors == 0) << name;
    }
    if (s.after) s.after();
  }
}

// The same kind of cases in the program itself (offscreen), where they
// apply: its Convert ends with the named status line or box, and leaves no
// file it did not make and loses none.
struct program_case {
  const char* name;
  // Makes the scene (and the program's settings) and gives the clips to
  // open; the destination is s.out.
  std::function<std::vector<std::string>(scene&, C_test_app&)> setup;
  std::string status;                // the status line begins so
  std::string box;                   // the only box shown, empty: none
  std::vector<std::string> outputs;  // the destination's names afterwards
};

std::vector<program_case> program_cases() {
  return {
      {"a destination that is a file",
       [](scene& s, C_test_app&) {
         s.out = s.keep("afile", "not a folder");
         return std::vector<std::string>{s.clip(fixture_kind::video_only, "clip.avi")};
       },
       "Cannot convert: The destination is not a folder: '",
       "Convert error: The destination is not a folder: '",
       {}},
      {"a name another program makes during the run",
       [](scene& s, C_test_app&) {
         // At the run's first write, another program takes the output's name.
         s.take_at_first_write("clip.avi");
         return std::vector<std::string>{s.clip(fixture_kind::video_only, "clip.avi")};
       },
       "Conversion finished! Saved under new names: clip-2.avi.",
       "",
       {"clip-2.avi", "clip.avi"}},
      {"a subtitle file's name another program makes during the run: the files move together",
       [](scene& s, C_test_app& app) {
         app.config.pack_subtitles = 0;
         app.config.auto_load_subtitles = 1;
         s.take_at_first_write("talk.sub");
         const std::string clip = s.clip(fixture_kind::avi_mpeg4_mp3, "talk.avi");
         std::ofstream(s.root + "/talk.srt") << "1\n00:00:00,100 --> 00:00:00,900\nHello\n";
         return std::vector<std::string>{clip};
       },
       "Conversion finished! Saved under new names: talk-2.avi.",
       "",
       {"talk-2.avi", "talk-2.sub", "talk.sub"}},
      {"a backslash is part of a name",
       [](scene& s, C_test_app&) {
         return std::vector<std::string>{s.clip(fixture_kind::video_only, "clips/back\\slash.avi")};
       },
       "Conversion finished!",
       "",
       {"back\\slash.avi"}},
  };
}

TEST(Hostile, TheProgramEndsEveryCaseWithItsMessage) {
  for (const program_case& test : program_cases()) {
    SCOPED_TRACE(test.name);
    const scratch_folder scratch{"h", "/tmp"};
    scene s(scratch.path());
    std::vector<std::string> boxes;
    set_message_box_handler([&boxes](HWND, const char* text, const char* caption, UINT flags) {
      boxes.push_back(std::string(caption) + ": " + text);
      return default_message_box_answer(flags);
    });
    {
      started_app app;
      ASSERT_TRUE(app.started);
      const std::vector<std::string> clips = test.setup(s, *app);
      std::map<std::string, std::string> kept;
      for (const std::string& name : s.kept) kept[name] = read_file_bytes(s.root + "/" + name);
      ASSERT_TRUE(app->config.set_destination_dir((s.out + "/").c_str()));
      for (const std::string& clip : clips) app->open_files({C_string(clip.c_str())}, false);
      app->convert();
      ASSERT_TRUE(wait_until([&] { return app->engine.state != state_converting; }, pump_messages));
      set_file_fault_hook({});
      const std::string status = status_get_text(app->status_bar, 0);
      EXPECT_EQ(status.rfind(test.status, 0), 0u) << status;
      if (test.box.empty()) {
        EXPECT_TRUE(boxes.empty()) << boxes.front();
      } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].rfind(test.box, 0), 0u) << boxes[0];
      }
      std::error_code error;
      EXPECT_EQ(fs::is_directory(s.out, error) ? file_names_in(s.out) : std::vector<std::string>{}, test.outputs);
      for (const auto& [name, bytes] : kept) EXPECT_TRUE(read_file_bytes(s.root + "/" + name) == bytes) << name;
      // Where the files moved to the next name, the names they left hold
      // the other program's files.
      const std::vector<std::string> made = file_names_in(s.root + "/out");
      const bool moved = std::any_of(made.begin(), made.end(),
                                     [](const std::string& n) { return n.find("-2.") != std::string::npos; });
      for (const std::string& name : moved ? made : std::vector<std::string>{}) {
        if (name.find("-2.") == std::string::npos) {
          EXPECT_EQ(read_file_bytes(s.out + "/" + name), "another program's") << name;
        } else if (fs::path(name).extension() == ".avi") {
          EXPECT_TRUE(probe_avi(s.out + "/" + name).opened) << name;
        }
      }
    }
    set_message_box_handler({});
  }
}

}  // namespace
