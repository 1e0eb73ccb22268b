// catalog-check FILE.po...: fails (status 1) when a translation's
// placeholders differ from its original's; prints each such entry.
#include <iostream>

#include "po/check/placeholders.h"

int main(int argc, char** argv) {
  int faults = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<catalog_check::entry> entries;
    std::string error;
    if (!catalog_check::read_po(argv[i], entries, error)) {
      std::cerr << error << "\n";
      ++faults;
      continue;
    }
    for (const catalog_check::entry& e : entries) {
      const std::string fault = catalog_check::check_entry(e);
      if (fault.empty()) continue;
      std::cerr << argv[i] << ":" << e.line << ": " << fault << "\n  msgid \"" << e.original << "\"\n";
      ++faults;
    }
  }
  return faults ? 1 : 0;
}
