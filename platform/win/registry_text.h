// The text form of a registry store (platform/win/registry.h): one root's
// keys and values, and the .reg-export text they are kept in.
//
//   [Software\Dunmarrow\Cinnabrook\Palm]
//   "Config"=hex:0e,00,00,00,...
//   "Device type"=dword:00000000
//   "Name"="text"          (REG_SZ; \\ \" \n \r \t \xHH escapes)
//   "Other"=hex(7):...     (any other type, or text that is not plain)
//
// Key and value names compare without regard to ASCII case; the default
// value is written "@".  Pure functions over values: any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/registry.h"

namespace registry_text {

struct reg_value {
  std::string name;  // as first written
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct reg_key {
  std::string path;                         // as first written
  std::map<std::string, reg_value> values;  // by lower-cased name
};

// One root's content: keys by lower-cased path ("" is the root itself).
using reg_store = std::map<std::string, reg_key>;

// `text` with ASCII letters in lower case: the form names are compared in.
std::string lower(std::string_view text);

// Adds the key and every parent it lacks.  With `budget`, the characters of
// the paths added come off it, and false is returned rather than go below zero.
bool add_key_with_parents(reg_store& store, const std::string& path, size_t* budget = nullptr);

// The store as text: a line for every key, then its values.
std::string render(const reg_store& store);
// Reads a store's text into `store`; false when it is not one.
bool parse(std::string_view text, reg_store& store);

}  // namespace registry_text
