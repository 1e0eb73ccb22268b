// A minimal property frame: a modal dialog with one tab per property page
// and OK, Cancel and Apply buttons, where a compressor shows its settings
// when it has no dialogs of its own.  The COM side turns IPropertyPage
// objects into `property_page_site`s.  User-interface thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win/types.h"

struct property_page_site {
  std::string title;
  SIZE size{};  // pixels of the page area
  // Creates the page's controls inside `host` (a child window of the frame,
  // `size` big; CreateDialogIndirect with dlg_child builds a page from a template).
  std::function<void(HWND host)> activate;
  // OK or Apply: store what the page shows.  Return false to refuse.
  std::function<bool()> apply;
  // The frame closes; the page's windows are going away.
  std::function<void()> deactivate;
};

// Shows the frame owned by `owner`, returns IDOK or IDCANCEL when it closes.
int show_property_frame(HWND owner, const std::string& caption, std::vector<property_page_site> pages);
