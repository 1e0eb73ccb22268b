// Language codes of stream tags and of the user's preferred languages.
//
// A stream names its language in ISO 639-2 (Matroska and MP4 store the
// three-letter bibliographic or terminology code); the user may type the
// two-letter ISO 639-1 code or either three-letter one.  Every form is
// brought to the terminology code, so "de", "deu" and "ger" all match.
//
// Threads: any; the table is constant.
#pragma once

#include <string>

namespace media {

// The ISO 639-2/T code for a code in any of the three forms (any letter
// case, surrounding blanks ignored); a three-letter code the table does not
// hold is returned lower-cased as it is; anything else gives "".
std::string normal_language(const std::string& code);

// True when code is empty or a language code normal_language understands:
// two letters of a known language, or three letters.
bool valid_language(const std::string& code);

// True when both name the same language (neither empty, "und" matching nothing).
bool same_language(const std::string& a, const std::string& b);

}  // namespace media
