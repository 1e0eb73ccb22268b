/*
 * Reduces a language code to one canonical three-letter form, so that codes written in different
 * ways can be checked and compared. The input is trimmed and lower-cased first, then looked up by
 * a linear scan of a constant table; the validity and equality checks both work on the result of
 * that lookup. An empty string means "not a language code" at each stage, so a rejection in the
 * first helper travels up to the callers without a separate error path. Nothing is kept between
 * calls.
 */
#include "media/languages.h"

#include <cctype>
#include <cstring>

namespace media {

namespace {

// ISO 639-1, ISO 639-2/T and, where it differs, ISO 639-2/B.
struct language_code {
  // Set in every row, like the terminology code: the lookup compares the one and returns the other
  // without a null check.
  const char* two;
  const char* terminology;
  // Null when the terminology code serves for both, so it must be tested before it is compared.
  const char* bibliographic;
};

// Codes must be in lower case here, because the input is lower-cased before it is compared and the
// comparison is exact. A scan stops at its first match, so the order of the rows matters only if a
// code were to appear twice in one column.
constexpr language_code kLanguages[] = {
    {"aa", "aar", nullptr}, {"ab", "abk", nullptr}, {"af", "afr", nullptr}, {"ak", "aka", nullptr},
    {"am", "amh", nullptr}, {"an", "arg", nullptr}, {"ar", "ara", nullptr}, {"as", "asm", nullptr},
    {"av", "ava", nullptr}, {"ay", "aym", nullptr}, {"az", "aze", nullptr}, {"ba", "bak", nullptr},
    {"be", "bel", nullptr}, {"bg", "bul", nullptr}, {"bi", "bis", nullptr}, {"bm", "bam", nullptr},
    {"bn", "ben", nullptr}, {"bo", "bod", "tib"},   {"br", "bre", nullptr}, {"bs", "bos", nullptr},
    {"ca", "cat", nullptr}, {"ce", "che", nullptr}, {"ch", "cha", nullptr}, {"co", "cos", nullptr},
    {"cr", "cre", nullptr}, {"cs", "ces", "cze"},   {"cu", "chu", nullptr}, {"cv", "chv", nullptr},
    {"cy", "cym", "wel"},   {"da", "dan", nullptr}, {"de", "deu", "ger"},   {"dv", "div", nullptr},
    {"dz", "dzo", nullptr}, {"ee", "ewe", nullptr}, {"el", "ell", "gre"},   {"en", "eng", nullptr},
    {"eo", "epo", nullptr}, {"es", "spa", nullptr}, {"et", "est", nullptr}, {"eu", "eus", "baq"},
    {"fa", "fas", "per"},   {"ff", "ful", nullptr}, {"fi", "fin", nullptr}, {"fj", "fij", nullptr},
    {"fo", "fao", nullptr}, {"fr", "fra", "fre"},   {"fy", "fry", nullptr}, {"ga", "gle", nullptr},
    {"gd", "gla", nullptr}, {"gl", "glg", nullptr}, {"gn", "grn", nullptr}, {"gu", "guj", nullptr},
    {"gv", "glv", nullptr}, {"ha", "hau", nullptr}, {"he", "heb", nullptr}, {"hi", "hin", nullptr},
    {"ho", "hmo", nullptr}, {"hr", "hrv", nullptr}, {"ht", "hat", nullptr}, {"hu", "hun", nullptr},
    {"hy", "hye", "arm"},   {"hz", "her", nullptr}, {"ia", "ina", nullptr}, {"id", "ind", nullptr},
    {"ie", "ile", nullptr}, {"ig", "ibo", nullptr}, {"ii", "iii", nullptr}, {"ik", "ipk", nullptr},
    {"io", "ido", nullptr}, {"is", "isl", "ice"},   {"it", "ita", nullptr}, {"iu", "iku", nullptr},
    {"ja", "jpn", nullptr}, {"jv", "jav", nullptr}, {"ka", "kat", "geo"},   {"kg", "kon", nullptr},
    {"ki", "kik", nullptr}, {"kj", "kua", nullptr}, {"kk", "kaz", nullptr}, {"kl", "kal", nullptr},
    {"km", "khm", nullptr}, {"kn", "kan", nullptr}, {"ko", "kor", nullptr}, {"kr", "kau", nullptr},
    {"ks", "kas", nullptr}, {"ku", "kur", nullptr}, {"kv", "kom", nullptr}, {"kw", "cor", nullptr},
    {"ky", "kir", nullptr}, {"la", "lat", nullptr}, {"lb", "ltz", nullptr}, {"lg", "lug", nullptr},
    {"li", "lim", nullptr}, {"ln", "lin", nullptr}, {"lo", "lao", nullptr}, {"lt", "lit", nullptr},
    {"lu", "lub", nullptr}, {"lv", "lav", nullptr}, {"mg", "mlg", nullptr}, {"mh", "mah", nullptr},
    {"mi", "mri", "mao"},   {"mk", "mkd", "mac"},   {"ml", "mal", nullptr}, {"mn", "mon", nullptr},
    {"mr", "mar", nullptr}, {"ms", "msa", "may"},   {"mt", "mlt", nullptr}, {"my", "mya", "bur"},
    {"na", "nau", nullptr}, {"nb", "nob", nullptr}, {"nd", "nde", nullptr}, {"ne", "nep", nullptr},
    {"ng", "ndo", nullptr}, {"nl", "nld", "dut"},   {"nn", "nno", nullptr}, {"no", "nor", nullptr},
    {"nr", "nbl", nullptr}, {"nv", "nav", nullptr}, {"ny", "nya", nullptr}, {"oc", "oci", nullptr},
    {"oj", "oji", nullptr}, {"om", "orm", nullptr}, {"or", "ori", nullptr}, {"os", "oss", nullptr},
    {"pa", "pan", nullptr}, {"pi", "pli", nullptr}, {"pl", "pol", nullptr}, {"ps", "pus", nullptr},
    {"pt", "por", nullptr}, {"qu", "que", nullptr}, {"rm", "roh", nullptr}, {"rn", "run", nullptr},
    {"ro", "ron", "rum"},   {"ru", "rus", nullptr}, {"rw", "kin", nullptr}, {"sa", "san", nullptr},
    {"sc", "srd", nullptr}, {"sd", "snd", nullptr}, {"se", "sme", nullptr}, {"sg", "sag", nullptr},
    {"si", "sin", nullptr}, {"sk", "slk", "slo"},   {"sl", "slv", nullptr}, {"sm", "smo", nullptr},
    {"sn", "sna", nullptr}, {"so", "som", nullptr}, {"sq", "sqi", "alb"},   {"sr", "srp", nullptr},
    {"ss", "ssw", nullptr}, {"st", "sot", nullptr}, {"su", "sun", nullptr}, {"sv", "swe", nullptr},
    {"sw", "swa", nullptr}, {"ta", "tam", nullptr}, {"te", "tel", nullptr}, {"tg", "tgk", nullptr},
    {"th", "tha", nullptr}, {"ti", "tir", nullptr}, {"tk", "tuk", nullptr}, {"tl", "tgl", nullptr},
    {"tn", "tsn", nullptr}, {"to", "ton", nullptr}, {"tr", "tur", nullptr}, {"ts", "tso", nullptr},
    {"tt", "tat", nullptr}, {"tw", "twi", nullptr}, {"ty", "tah", nullptr}, {"ug", "uig", nullptr},
    {"uk", "ukr", nullptr}, {"ur", "urd", nullptr}, {"uz", "uzb", nullptr}, {"ve", "ven", nullptr},
    {"vi", "vie", nullptr}, {"vo", "vol", nullptr}, {"wa", "wln", nullptr}, {"wo", "wol", nullptr},
    {"xh", "xho", nullptr}, {"yi", "yid", nullptr}, {"yo", "yor", nullptr}, {"za", "zha", nullptr},
    {"zh", "zho", "chi"},   {"zu", "zul", nullptr},
};

// Gives the code without surrounding white space and in lower case, so " GER " becomes "ger". One
// character that is not a letter rejects the whole text: "en-US" gives an empty string, not "en".
std::string trimmed_lower(const std::string& code) {
  size_t first = 0, last = code.size();
  while (first < last && std::isspace(static_cast<unsigned char>(code[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(code[last - 1]))) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    // The character functions are undefined for negative values other than EOF, which a plain char
    // can hold for bytes above 127.
    const unsigned char c = static_cast<unsigned char>(code[i]);
    if (!std::isalpha(c)) return std::string();
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

}  // namespace

// The length of the cleaned code picks the lookup: "de" is searched among the two-letter codes and
// gives "deu", "ger" among the bibliographic ones and gives "deu" as well.
std::string normal_language(const std::string& code) {
  const std::string c = trimmed_lower(code);
  if (c.size() == 2) {
    for (const language_code& l : kLanguages)
      if (c == l.two) return l.terminology;
    // Two letters that the table lacks cannot be turned into three, so they are refused, unlike an
    // unknown three-letter code.
    return std::string();
  }
  // Also catches the empty string that the trimming helper returns for blank or rejected input.
  if (c.size() != 3) return std::string();
  for (const language_code& l : kLanguages)
    if (l.bibliographic && c == l.bibliographic) return l.terminology;
  // Reached by codes that are already in terminology form, such as "deu", and by three-letter
  // codes the table lacks, such as "und".
  return c;
}

bool valid_language(const std::string& code) {
  if (code.find_first_not_of(" \t") == std::string::npos) return true;  // empty: no preference
  // The test is one of form for three letters, so "xyz" passes, but one of membership for two, so
  // "xx" fails.
  return !normal_language(code).empty();
}

bool same_language(const std::string& a, const std::string& b) {
  const std::string x = normal_language(a), y = normal_language(b);
  // Without the test for empty, two unusable codes would both become "" and count as the same
  // language.
  return !x.empty() && x != "und" && x == y;
}

}  // namespace media
