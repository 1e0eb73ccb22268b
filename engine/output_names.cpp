/*
 * Picks a base name for each segment by trying the wanted base, then numbered ones, until every
 * file the segment needs can be written there. Each candidate name is checked against the names
 * given to earlier segments, then against the disk and the run's own input files. The policy
 * decides only about regular files that are not inputs; other obstacles move the search on.
 * Choices depend on request order, as each accepted base reserves its names for the rest of the
 * plan.
 */
#include "engine/output_names.h"

#include <filesystem>
#include <set>
#include <string>

#include "foundation/xstr.h"

namespace fs = std::filesystem;

namespace {

enum class name_state { free, taken, existing_output };

// The run's own files: its sources and subtitle files, and the names its
// earlier segments take.
struct reserved_names {
  std::vector<fs::path> files;  // existing files, compared by identity
  std::set<std::string> names;  // names taken by earlier segments, as written
};

bool same_file_as_any(const fs::path& path, const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    // equivalent compares the files themselves, so another spelling of a path or a hard link
    // matches too; a file that cannot be examined counts as different.
    std::error_code error;
    if (fs::equivalent(path, file, error) && !error) return true;
  }
  return false;
}

name_state state_of(const C_string& name, bool must_be_absent, const reserved_names& reserved) {
  const std::string text = name.c_str();
  if (reserved.names.count(fs::path(text).lexically_normal().string())) return name_state::taken;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(text, error);
  // A missing file may come with or without an error set, so both forms mean free. Other errors,
  // such as denied access, make the name taken.
  if (error || status.type() == fs::file_type::not_found) {
    return error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory
               ? name_state::taken
               : name_state::free;
  }
  if (must_be_absent || status.type() != fs::file_type::regular) return name_state::taken;
  if (same_file_as_any(text, reserved.files)) return name_state::taken;
  return name_state::existing_output;
}

C_string numbered(const C_string& base, int n) {
  return n < 2 ? base : base + C_xstr("-%").feed(static_cast<int32_t>(n)).result();
}

}  // namespace

std::vector<C_string> output_names(const C_string& base, bool make_pdb, bool writes_subtitle_file) {
  std::vector<C_string> names{base + (make_pdb ? ".pdb" : ".avi")};
  if (writes_subtitle_file) names.push_back(base + ".sub");
  // Must stay last: plan_outputs recognises the scratch file by its position.
  if (make_pdb) names.push_back(base + ".tmp");
  return names;
}

std::vector<C_output_choice> plan_outputs(const std::vector<C_output_request>& requests, bool make_pdb,
                                          existing_outputs policy) {
  reserved_names reserved;
  std::set<std::string> seen;  // a clip cut into many segments is looked at once
  for (const C_output_request& request : requests) {
    // All inputs are gathered before the first name is chosen, so an early segment cannot take a
    // file that a later one reads.
    for (const C_string* file : {&request.clip, &request.subtitles})
      if (!file->empty() && seen.insert(file->c_str()).second) reserved.files.emplace_back(file->c_str());
  }
  std::vector<C_output_choice> plan;
  for (const C_output_request& request : requests) {
    C_output_choice choice;
    for (int n = 1;; ++n) {
      const C_string base = numbered(request.base, n);
      const std::vector<C_string> names = output_names(base, make_pdb, request.writes_subtitle_file);
      bool taken = false;
      std::vector<C_string> existing;
      for (size_t i = 0; i < names.size() && !taken; ++i) {
        // The packing file is the run's own scratch file: never replaced.
        const bool scratch = make_pdb && i + 1 == names.size();
        switch (state_of(names[i], scratch, reserved)) {
          case name_state::free:
            break;
          case name_state::taken:
            taken = true;
            break;
          case name_state::existing_output:
            existing.push_back(names[i]);
            break;
        }
      }
      if (taken) continue;
      if (!existing.empty() && n == 1) choice.existing = existing;
      if (!existing.empty() && policy == existing_outputs::skip) {
        choice.base = base;
        choice.skipped = true;
        break;
      }
      // With film.avi left by an earlier run, keep_both goes on to n = 2 and gives film-2; replace
      // and ask fall through and take film.
      if (!existing.empty() && policy == existing_outputs::keep_both) continue;
      choice.base = base;
      choice.renamed = n > 1;
      // Normalised as in state_of, or the lookup there would miss. Two segments wanting film on an
      // empty disk get film and film-2.
      for (const C_string& name : names) reserved.names.insert(fs::path(name.c_str()).lexically_normal().string());
      break;
    }
    plan.push_back(choice);
  }
  return plan;
}

C_string temporary_name_for(const C_string& final_name, int attempt) {
  if (attempt <= 0) return final_name + ".part";
  return final_name + C_xstr(".%.part").feed(static_cast<int32_t>(attempt + 1)).result();
}

bool name_taken(const C_string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path.c_str(), error);
  return !error && status.type() != fs::file_type::not_found;
}
