// Enters the framework's classes (filter graph manager, system reference
// clock, null renderer, system device enumerator, and the system filters
// that exist) into the COM class table, so that CoCreateInstance finds
// them.  Idempotent and thread-safe; call it once at start-up (and in tests
// before creating those classes).  Static libraries drop unreferenced
// objects, so registration is an explicit call, never a static initialiser.
#pragma once

void register_framework_classes();
