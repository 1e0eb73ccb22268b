// The settings record: the input becomes the stored "Config" value (any
// length, any bytes) and, when asked, a "Device type" value of any size.
// After loading, every field the program indexes with must be in range,
// every text must end inside its field, and what is saved loads again
// unchanged.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/config.h"
#include "fuzz/fuzz_support.h"
#include "platform/win/registry.h"

namespace {

const std::string& store_folder() {
  static const std::string folder = [] {
    setenv("XDG_CONFIG_HOME", fuzz::scratch_folder().c_str(), 1);
    return registry_store_folder();
  }();
  return folder;
}

void check_loaded(const C_config& c, int32_t device) {
  FUZZ_CHECK(c.version == config_version);
  FUZZ_CHECK(std::memchr(c.destination_dir, 0, sizeof c.destination_dir));
  FUZZ_CHECK(std::memchr(c.video_codec_name, 0, sizeof c.video_codec_name));
  FUZZ_CHECK(std::memchr(c.reserved_text, 0, sizeof c.reserved_text));
  FUZZ_CHECK(device >= 0 && device < device_count);
  FUZZ_CHECK(c.preview_volume >= 0 && c.preview_volume <= preview_volume_max);
  FUZZ_CHECK(c.audio_frequency_index >= 0 && c.audio_frequency_index < frequency_count);
  FUZZ_CHECK(c.audio_bitrate_index >= 0 && c.audio_bitrate_index <= audio_bitrate_last);
  FUZZ_CHECK(c.video_bitrate_index >= video_bitrate_first && c.video_bitrate_index < bitrate_count);
  FUZZ_CHECK(c.subtitle_script >= 0 && c.subtitle_script < subtitle_script_count);
  FUZZ_CHECK(c.volume_boost >= volume_boost_min && c.volume_boost <= volume_boost_max);
  FUZZ_CHECK(c.crop_mode >= 0 && c.crop_mode < crop_mode_count);
  FUZZ_CHECK(c.audio_channel >= 0 && c.audio_channel < audio_channel_count);
  // What the rest of the program computes from them.
  SIZE screen = screen_size(c, device), preview = preview_size(c, device);
  FUZZ_CHECK(screen.cx > 0 && screen.cy > 0 && preview.cx > 0 && preview.cy > 0);
  (void)preview_origin(c, device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fuzz_input in(data, size);
  const uint8_t shape = in.u8();
  const std::vector<uint8_t> device_bytes = in.bytes(shape & 2 ? in.u8() % 9 : 4);
  const std::vector<uint8_t> record = in.rest();

  const std::string& folder = store_folder();
  fuzz::empty_folder(folder);
  HKEY key = nullptr;
  FUZZ_CHECK(RegCreateKeyExA(HKEY_CURRENT_USER, product_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
             ERROR_SUCCESS);
  FUZZ_CHECK(RegSetValueExA(key, config_value_name, 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size())) ==
             ERROR_SUCCESS);
  if (shape & 1)
    FUZZ_CHECK(RegSetValueExA(key, device_type_value_name, 0, shape & 2 ? REG_BINARY : REG_DWORD, device_bytes.data(),
                              static_cast<DWORD>(device_bytes.size())) == ERROR_SUCCESS);
  RegCloseKey(key);

  C_config loaded;
  int32_t device = 0;
  loaded.load(device);
  check_loaded(loaded, device);

  FUZZ_CHECK(loaded.save());
  FUZZ_CHECK(save_device_type(device));
  C_config again;
  int32_t device_again = 5;
  again.load(device_again);
  FUZZ_CHECK(std::memcmp(&loaded, &again, sizeof loaded) == 0);
  FUZZ_CHECK(device_again == device);
  return 0;
}
