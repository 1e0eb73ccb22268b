#include "platform/dshow/registration.h"

#include "platform/com/com.h"
#include "platform/dshow/device_enum.h"
#include "platform/dshow/filter_graph.h"
#include "platform/dshow/null_renderer.h"
#include "platform/dshow/system_clock.h"

void register_framework_classes() {
  // Entering a class again replaces it with the same factory, so calling
  // this twice is harmless (and restores a class a test took out).
  register_class(CLSID_FilterGraph, &C_filter_graph::create);
  register_class(CLSID_SystemClock, &C_system_clock::create);
  register_class(CLSID_NullRenderer, &C_null_renderer::create);
  register_class(CLSID_SystemDeviceEnum, &create_system_device_enum);
}
