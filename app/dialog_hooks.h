// A watcher of the program's own modal dialogs and help popups: told when
// each one has been set up and is about to show, with its handle and its
// template name ("IDD_OPTIONS", "IDD_ABOUT", ... and "help popup").  Tests
// and the screenshot tool use it to look at a dialog and to answer it
// (by posting it a command); the program sets none.
//
// User-interface thread.
#pragma once

#include <functional>
#include <string>

#include "platform/win/types.h"

using dialog_observer = std::function<void(HWND dialog, const std::string& template_name)>;

// Returns the previous watcher; an empty one removes it.
dialog_observer set_dialog_observer(dialog_observer observer);
// Called by each dialog at the end of its initialisation.
void notify_dialog_shown(HWND dialog, const std::string& template_name);
