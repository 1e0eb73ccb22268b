// One running program per user session.  The first start holds an instance
// lock and listens on a local socket; a later start hands its files to it
// and ends.  Both live in $XDG_RUNTIME_DIR (the session's private folder,
// one per test under ctest), as "cinnabrook.lock" and "cinnabrook.socket".
// Without that folder every start runs on its own.
//
// The hand-over message: a 32-bit little-endian count, then for each path
// its 32-bit little-endian byte length and its bytes (absolute paths,
// relative ones are made absolute by the sender); the receiver answers one
// byte: 1 when it has taken the paths, 2 when it refuses them (a
// conversion is running).
//
// Only this user's: the folder is used when it is owned by the user with
// mode 0700 (else every start runs on its own), and both ends check with
// SO_PEERCRED that the other is a process of the same user.  A few
// unfinished connections at a time, of at most 16 MiB together, are read.
//
// Threads: claim_or_hand_over runs before the user interface starts (it
// needs no display and no Qt); listen_for_hand_overs and stop_listening run
// on the user-interface thread, and the receiver is called there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class instance_role {
  first,        // this process holds the lock: it is the running instance
  handed_over,  // a running instance took the paths; this process should end
  alone,        // no session folder: no single instance, run as usual
  failed,       // another instance holds the lock but did not take the paths
  refused,      // the running instance refused the paths (`error` says why)
};

// Takes the instance lock, or hands `paths` to the instance that holds it
// (waiting up to `timeout_ms` for it to listen and answer).  `error` gets
// the reason of `failed`.
[[nodiscard]] instance_role claim_or_hand_over(const std::vector<std::string>& paths, std::string& error,
                                               int timeout_ms = 10000);

enum class hand_over_answer { taken, refused };
// Decides at once whether the paths are taken: it must neither wait nor
// show anything modal (the sender waits for the answer).
using hand_over_receiver = std::function<hand_over_answer(const std::vector<std::string>& paths)>;
// Opens the paths taken, after the answer has gone out.
using hand_over_opener = std::function<void(const std::vector<std::string>& paths)>;

// The first instance, after ui_startup: accepts hand-overs from now on.
// False when the socket cannot be made (later starts then run on their own
// after their wait).
bool listen_for_hand_overs(hand_over_receiver receiver, hand_over_opener opener);
// Stops listening, removes the socket and gives the lock up.
void stop_listening();

// The message for `paths`, and its reading: `incomplete` while more bytes
// are to come, `invalid` for more than hand_over_max_paths paths, a path
// longer than hand_over_max_path_bytes, an empty one or bytes after the end.
inline constexpr uint32_t hand_over_max_paths = 100000;
inline constexpr uint32_t hand_over_max_path_bytes = 4096;
enum class hand_over_decode { complete, incomplete, invalid };
std::string encode_hand_over(const std::vector<std::string>& paths);
[[nodiscard]] hand_over_decode decode_hand_over(const std::string& message, std::vector<std::string>& paths);
