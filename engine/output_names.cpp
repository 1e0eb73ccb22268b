/*
 * Chooses an output base for each segment by looking at the file system without changing it.
 * plan_outputs first collects the clips and subtitle files of all requests, then takes the
 * requests in order and tries numbered bases, with state_of classifying each file name a base
 * would need. The names it settles on join reserved_names, so later requests see them as taken
 * although nothing has been written yet. A look that fails for a reason other than absence ends
 * that request's search, and failure_text turns it into a sentence. name_taken offers the same
 * look for a single path.
 */
#include "engine/output_names.h"

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "foundation/xstr.h"
#include "platform/win/file.h"

namespace fs = std::filesystem;

namespace {

// A taken name moves the search to the next number whatever the policy, an existing output leaves
// the decision to the policy, and a failure ends the search.
enum class name_state { free, taken, existing_output, failed };

// The run's own files: its sources and subtitle files, and the names its
// earlier segments take.
struct reserved_names {
  std::vector<fs::path> files;  // existing files, compared by identity
  std::set<std::string> names;  // names taken by earlier segments, as written
};

// Files that cannot be compared, for example because one is missing, count as different.
bool same_file_as_any(const fs::path& path, const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    std::error_code error;
    if (fs::equivalent(path, file, error) && !error) return true;
  }
  return false;
}

// Why the file system did not say what stands at `path`, for the user;
// `kind` tells whether the name or its whole folder is at fault.
C_string failure_text(const std::string& path, const std::error_code& error, output_failure& kind) {
  if (error == std::errc::filename_too_long) {
    kind = output_failure::name;
    const size_t slash = path.find_last_of('/');
    return C_xstr("The file name is too long: '%'")
        .feed(slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1)
        .result();
  }
  // Everything but an overlong name is blamed on the folder, so the sentences below name the
  // folder and not the file.
  kind = output_failure::destination;
  if (error == std::errc::not_a_directory)
    return C_xstr("The destination is not a folder: '%'").feed(folder_of_path(path).c_str()).result();
  return C_xstr("The destination cannot be read: '%': %")
      .feed(folder_of_path(path).c_str())
      .feed(error.message().c_str())
      .result();
}

name_state state_of(const C_string& name, const reserved_names& reserved, C_string& failure, output_failure& kind) {
  const std::string text = name.c_str();
  // Planned names are not on disk yet, so they are checked first. Normalizing makes "out/./a.avi"
  // and "out/a.avi" the same name; it works on the text alone and follows no links.
  if (reserved.names.count(fs::path(text).lexically_normal().string())) return name_state::taken;
  std::error_code error;
  // The link itself is examined, not its target, so a dangling link is found and counts as taken
  // instead of free.
  const fs::file_status status = fs::symlink_status(text, error);
  // Only an answer that the name exists takes it; any other failure is the
  // destination's, and looking further would only fail the same way.
  if (error && error != std::errc::no_such_file_or_directory) {
    failure = failure_text(text, error, kind);
    return name_state::failed;
  }
  if (status.type() == fs::file_type::not_found) return name_state::free;
  if (status.type() != fs::file_type::regular) return name_state::taken;
  // Identity, not spelling, decides here: a source reached through a linked folder or a hard link
  // is recognized and not offered for replacement.
  if (same_file_as_any(text, reserved.files)) return name_state::taken;
  return name_state::existing_output;
}

const char* file_name_of(const C_string& path) {
  const char* slash = std::strrchr(path.c_str(), '/');
  return slash ? slash + 1 : path.c_str();
}

// Number 1 is the bare base: "clip" gives "clip" for 1 and "clip-3" for 3.
C_string numbered(const C_string& base, int n) {
  return n < 2 ? base : base + C_xstr("-%").feed(static_cast<int32_t>(n)).result();
}

}  // namespace

C_string numbered_base(const C_string& base, int n) { return numbered(base, n); }

std::vector<C_string> output_names(const C_string& base, bool make_pdb, bool writes_subtitle_file) {
  std::vector<C_string> names{base + (make_pdb ? ".pdb" : ".avi")};
  if (writes_subtitle_file) names.push_back(base + ".sub");
  return names;
}

std::vector<C_output_choice> plan_outputs(const std::vector<C_output_request>& requests, bool make_pdb,
                                          existing_outputs policy) {
  // The files of all requests are collected before the first name is chosen, so an early segment
  // cannot be given the name of a later segment's source.
  reserved_names reserved;
  std::set<std::string> seen;  // a clip cut into many segments is looked at once
  for (const C_output_request& request : requests) {
    for (const C_string* file : {&request.clip, &request.subtitles})
      if (!file->empty() && seen.insert(file->c_str()).second) reserved.files.emplace_back(file->c_str());
  }
  std::vector<C_output_choice> plan;
  for (const C_output_request& request : requests) {
    C_output_choice choice;
    // The loop goes on while there is neither a base nor a failure, so a continue after a failure
    // leaves it too. If two requests want "out/clip" in an empty folder, the first takes it and
    // the second, finding out/clip.avi reserved, gets "out/clip-2" with renamed set.
    for (int n = 1; choice.base.empty() && choice.failed == output_failure::none; ++n) {
      if (n > last_free_name_number) {
        choice.failed = output_failure::name;
        choice.failure = C_xstr("No free name: '%' to '%' are all taken")
                             .feed(file_name_of(request.base))
                             .feed(file_name_of(numbered(request.base, last_free_name_number)))
                             .result();
        break;
      }
      const C_string base = numbered(request.base, n);
      const std::vector<C_string> names = output_names(base, make_pdb, request.writes_subtitle_file);
      bool taken = false;
      std::vector<C_string> existing;
      for (size_t i = 0; i < names.size() && !taken && choice.failed == output_failure::none; ++i) {
        switch (state_of(names[i], reserved, choice.failure, choice.failed)) {
          case name_state::free:
            break;
          case name_state::taken:
            taken = true;
            break;
          case name_state::existing_output:
            existing.push_back(names[i]);
            break;
          // state_of has already set choice.failed through its reference, which stops both this
          // loop and the outer one.
          case name_state::failed:
            break;
        }
      }
      // One taken name rejects the whole base, so the output and its .sub file carry the same
      // number.
      if (taken || choice.failed != output_failure::none) continue;
      if (!existing.empty() && n == 1) choice.existing = existing;
      // The skipped segment writes nothing, so its names are not reserved.
      if (!existing.empty() && policy == existing_outputs::skip) {
        choice.base = base;
        choice.skipped = true;
        break;
      }
      if (!existing.empty() && policy == existing_outputs::keep_both) continue;
      choice.base = base;
      choice.renamed = n > 1;
      for (const C_string& name : names) reserved.names.insert(fs::path(name.c_str()).lexically_normal().string());
    }
    // A name that cannot be made keeps the wanted base, for the messages.
    if (choice.failed != output_failure::none) choice.base = request.base;
    plan.push_back(choice);
  }
  return plan;
}

// False covers both a free path and a failed look. failure is written only in the second case, so
// it must be empty on entry for the caller to tell them apart.
bool name_taken(const C_string& path, C_string& failure) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path.c_str(), error);
  if (error && error != std::errc::no_such_file_or_directory) {
    output_failure kind = output_failure::none;
    failure = failure_text(path.c_str(), error, kind);
    return false;
  }
  return status.type() != fs::file_type::not_found;
}
