// The catalogs' build check: which translations it lets through.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "po/check/placeholders.h"
#include "tests/support/scratch.h"

using catalog_check::check_entry;
using catalog_check::entry;

// Feeds hand-written catalog entries to check_entry and takes an empty return as a pass and text
// as the complaint. Two tables cover single translations and plural forms: every row fills a fresh
// entry, and the row's flag says whether the answer must be empty. The last test starts a step
// earlier, with a small catalog written to a scratch folder and parsed by read_po, and then
// compares the resulting entries field by field, in file order.
TEST(CatalogCheck, TranslationsKeepTheirPlaceholders) {
  struct row {
    const char* original;
    const char* translation;
    // Chooses the syntax the row is read in. The '%i' rows set it, and there even the conversion
    // letter counts: '%i' turned into '%d' is refused.
    bool c_format;
    bool passes;
  };
  const row rows[] = {
      // The formatter's own syntax.
      {"File opened: '%'", "Datei geöffnet: '%'", false, true},
      {"% time set to %", "%zeit auf % gesetzt", false, true},
      {"FPS: #.3%", "Bilder/s: #.3%", false, true},
      {"#%%% - %/%", "#%%% – %/%", false, true},
      {"Volume boost (%):", "Lautstärke (%):", false, true},
      {"100%% done", "100%% fertig", false, true},
      {"File opened: '%'", "Datei geöffnet", false, false},         // one lost
      {"Resolution: % x %", "Auflösung: % x % x %", false, false},  // a stray '%'
      {"FPS: #.3%", "FPS: #.2%", false, false},                     // another precision
      {"FPS: #.3%", "FPS: %", false, false},                        // another kind
      {"Length: %:#.2%", "Länge: #.2%:%", false, false},            // another order
      {"Files closed", "Dateien # geschlossen", false, false},      // '#' without its '%'
      {"Files closed", "Dateien zu 100%", false, false},            // '%' takes a parameter
      {"Files closed", "Dateien ## geschlossen", false, true},      // a literal '#'
      // printf's, for the formats marked c-format.
      {"%i Hz", "%i Hz", true, true},
      {"%i kbps", "%d kbit/s", true, false},
      {"Error=0x%x\n", "Fehler=0x%x\n", true, true},
      {"Error=0x%x\n", "Fehler=0x%x %s\n", true, false},
      {"%i Hz", "%i % Hz", true, false},
      // Fuzzy and empty translations are not used, so not checked.
      {"File opened: '%'", "", false, true},
  };
  for (const row& r : rows) {
    entry e;
    e.original = r.original;
    e.translation = r.translation;
    e.c_format = r.c_format;
    // The text after << is evaluated on a failure only, so the second check_entry call just
    // supplies the complaint for the message.
    EXPECT_EQ(check_entry(e).empty(), r.passes) << r.original << " -> " << r.translation << ": " << check_entry(e);
  }
}

TEST(CatalogCheck, EveryPluralFormKeepsThePlaceholdersOfItsOriginal) {
  struct row {
    // The position in the list is the form's number, as in msgstr[0], msgstr[1] and so on.
    std::vector<std::string> forms;
    bool passes;
  };
  const row rows[] = {
      {{"% von % Abschnitt umgewandelt", "% von % Abschnitten umgewandelt"}, true},
      {{"% z % fragmentu", "% z % fragmentów", "% z % fragmentów"}, true},   // three forms
      {{"% / % 区間を変換しました"}, true},                                  // one form
      {{"% von % Abschnitt umgewandelt", "Abschnitte umgewandelt"}, false},  // the plural lost both
      {{"% z % fragmentu", "% z % fragmentów", "% z fragmentów"}, false},    // the third lost one
      {{"% von #.2% Abschnitt", "% von % Abschnitten"}, false},              // another kind
      {{"", "% von % Abschnitten"}, true},                                   // an empty form is not used
  };
  for (const row& r : rows) {
    entry e;
    // Both originals hold two plain '%', so these rows cannot tell which of them a form was held
    // against. The entry after the loop settles that.
    e.original = "% of % segment converted";
    e.original_plural = "% of % segments converted";
    e.plural_translations = r.forms;
    EXPECT_EQ(check_entry(e).empty(), r.passes) << r.forms.back() << ": " << check_entry(e);
  }
  // The singular form is held against msgid, the others against msgid_plural.
  entry e;
  // Here the originals differ, none against one '%', so a form held against the wrong one would
  // fail.
  e.original = "one file could not be opened";
  e.original_plural = "% files could not be opened";
  e.plural_translations = {"eine Datei ließ sich nicht öffnen", "% Dateien ließen sich nicht öffnen"};
  EXPECT_EQ(check_entry(e), "");
  // Form 0 now has the one '%' that msgid_plural has but msgid lacks. The complaint must therefore
  // name form 0, while form 1 is still right.
  e.plural_translations = {"% Datei ließ sich nicht öffnen", "% Dateien ließen sich nicht öffnen"};
  EXPECT_NE(check_entry(e).find("form 0"), std::string::npos) << check_entry(e);
}

TEST(CatalogCheck, ReadsEntriesWithContextsFlagsAndContinuedLines) {
  scratch_folder dir("catalog_check");
  const std::string path = dir.path() + "/xx.po";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before read_po opens it. Backslashes are doubled for C++: the catalog itself holds \n and \"
  // as escapes for the reader to decode.
  std::ofstream(path) << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                         "#: app/clip.cpp\n#, no-c-format\nmsgid \"Audio: %\"\nmsgstr \"Ton: %\"\n\n"
                         "#, c-format\nmsgid \"%i Hz\"\nmsgstr \"%i Hz\"\n\n"
                         "msgctxt \"menu\"\nmsgid \"&Help\"\nmsgstr \"&Hilfe (Englisch)\"\n\n"
                         "#, fuzzy\nmsgid \"a \\\"quoted\\\"\\n\"\n\"second line %\"\nmsgstr \"\"\n\"x\"\n\n"
                         "msgid \"% file\"\nmsgid_plural \"% files\"\nmsgstr[0] \"% plik\"\n"
                         "msgstr[1] \"% pliki\"\nmsgstr[2] \"\"\n\"% plików\"\n\n"
                         "#~ msgid \"Gone\"\n#~ msgstr \"Weg\"\n";
  std::vector<entry> entries;
  std::string error;
  ASSERT_TRUE(catalog_check::read_po(path, entries, error)) << error;
  // The header with its empty msgid counts as entry 0, and the '#~' lines add none: 1 + 5 = 6.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[1].original, "Audio: %");
  // "no-c-format" ends in "c-format", so the flag has to be compared as a whole word and not
  // searched for.
  EXPECT_FALSE(entries[1].c_format);
  EXPECT_TRUE(entries[2].c_format);
  EXPECT_EQ(entries[3].context, "menu");
  EXPECT_EQ(entries[3].translation, "&Hilfe (Englisch)");
  EXPECT_EQ(entries[4].original, "a \"quoted\"\nsecond line %");
  EXPECT_TRUE(entries[4].fuzzy);
  // Its translation "x" has lost the '%' of the original, so a pass here can come only from the
  // fuzzy flag.
  EXPECT_TRUE(check_entry(entries[4]).empty());  // fuzzy: msgfmt leaves it out
  EXPECT_EQ(entries[5].original, "% file");
  EXPECT_EQ(entries[5].original_plural, "% files");
  // The last form opens with an empty string and goes on in the next line, so continued lines must
  // be joined for msgstr[n] too.
  EXPECT_EQ(entries[5].plural_translations, (std::vector<std::string>{"% plik", "% pliki", "% plików"}));
  EXPECT_TRUE(entries[5].translation.empty());
}
