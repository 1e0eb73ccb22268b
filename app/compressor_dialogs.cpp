// The video compressors' own dialogs: their settings (key frame distance,
// effort, fixed quantizer, several cores, adaptive quantization) and their
// About box.  The compressors call them
// through IAMVfwCompressDialogs from the video codec dialog.
#include <cstdlib>
#include <string>

#include "app/dialog_hooks.h"
#include "app/dialogs.h"
#include "foundation/xstr.h"
#include "media/video_compressor.h"
#include "resources/dialogs.h"
#include "resources/main_icon.h"

namespace {

constexpr const char* config_name = "IDD_COMPRESSOR_CONFIG";
constexpr const char* about_name = "IDD_COMPRESSOR_ABOUT";
constexpr uint32_t max_key_interval = 100000;
// The list is filled from 0 up to this value, which makes a row's position equal to the quality it
// stands for.
constexpr uint32_t max_quality = 6;
constexpr uint32_t max_quantizer = 31;

// A whole number in [low, high], or false.
bool read_number(HWND dialog, int id, uint32_t low, uint32_t high, uint32_t& value) {
  const std::string text = GetDlgItemTextA(dialog, id);
  if (text.empty()) return false;
  char* end = nullptr;
  // Leading blanks are skipped by strtoll and trailing ones by the loop, so " 12 " passes and
  // "12x" does not. A number too long for the type comes back as the largest one and fails the
  // upper limit. Text of blanks alone yields 0, which the callers' lower limit of 1 turns away.
  // The value is written only on success.
  const long long n = std::strtoll(text.c_str(), &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (!end || *end != 0 || n < static_cast<long long>(low) || n > static_cast<long long>(high)) return false;
  value = static_cast<uint32_t>(n);
  return true;
}

// Puts the program's icon on the About box. The bitmap stays owned by this function, which deletes
// it even when no child takes it; without a bitmap the box simply shows no icon.
void show_icon(HWND dialog) {
  HBITMAP icon = create_main_icon();
  if (!icon) return;
  for (HWND child : EnumChildWindows(dialog)) {
    // The picture has no id of its own, so the first child found with no_id receives the icon.
    // Another such child met earlier in the enumeration would get it instead.
    if (GetDlgCtrlID(child) == dialog_ids::no_id && child) {
      set_control_bitmap(child, icon);
      break;
    }
  }
  DeleteObject(icon);
}

}  // namespace

bool C_compressor_config_dialog::on_init(HWND dialog) {
  SetWindowTextA(dialog, C_xstr("% settings").feed(name_).text());
  SetDlgItemTextA(dialog, compressor_ids::key_interval,
                  C_xstr("%").feed(static_cast<int32_t>(settings_.key_interval)).text());
  SetDlgItemTextA(dialog, compressor_ids::quantizer,
                  C_xstr("%").feed(static_cast<int32_t>(settings_.quantizer)).text());
  HWND quality = GetDlgItem(dialog, compressor_ids::quality);
  for (uint32_t q = 0; q <= max_quality; ++q) {
    // Only the ends of the scale carry a word: the rows read "0 (fastest)", then plain "1" to "5",
    // then "6 (smallest)".
    const char* word = q == 0 ? " (fastest)" : q == max_quality ? " (smallest)" : "";
    list_add_string(quality, std::to_string(q) + word);
  }
  // A stored quality above the scale is shown as the last row, because selecting a row that does
  // not exist would leave the list without a selection.
  list_set_selection(quality, static_cast<int>(settings_.quality <= max_quality ? settings_.quality : max_quality));
  CheckDlgButton(dialog, compressor_ids::several_cores, settings_.several_cores ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(dialog, compressor_ids::adaptive_quant, settings_.adaptive_quant ? BST_CHECKED : BST_UNCHECKED);
  app_.center_window(dialog);
  notify_dialog_shown(dialog, config_name);
  return true;
}

// Checks the fields in order and stops at the first wrong one, with a message and the focus put
// back on it. On false, out may be partly filled and must be dropped; settings_ is not touched
// here.
bool C_compressor_config_dialog::read_fields(HWND dialog, media::compressor_settings& out) {
  // Starting from the present settings keeps whatever the dialog does not overwrite, such as the
  // quality when no row is selected.
  out = settings_;
  const char* caption = "Compressor settings";
  if (!read_number(dialog, compressor_ids::key_interval, 1, max_key_interval, out.key_interval)) {
    MessageBoxA(dialog,
                C_xstr("The key frame distance must be a whole number from 1 to %.")
                    .feed(static_cast<int32_t>(max_key_interval))
                    .text(),
                caption, MB_OK | MB_ICONWARNING);
    SetFocus(GetDlgItem(dialog, compressor_ids::key_interval));
    return false;
  }
  if (!read_number(dialog, compressor_ids::quantizer, 1, max_quantizer, out.quantizer)) {
    MessageBoxA(
        dialog,
        C_xstr("The quantizer must be a whole number from 1 to %.").feed(static_cast<int32_t>(max_quantizer)).text(),
        caption, MB_OK | MB_ICONWARNING);
    SetFocus(GetDlgItem(dialog, compressor_ids::quantizer));
    return false;
  }
  const int quality = list_get_selection(GetDlgItem(dialog, compressor_ids::quality));
  if (quality >= 0 && static_cast<uint32_t>(quality) <= max_quality) out.quality = static_cast<uint32_t>(quality);
  out.several_cores = IsDlgButtonChecked(dialog, compressor_ids::several_cores) == BST_CHECKED;
  out.adaptive_quant = IsDlgButtonChecked(dialog, compressor_ids::adaptive_quant) == BST_CHECKED;
  return true;
}

void C_compressor_config_dialog::on_command(HWND dialog, int id, int, HWND) {
  if (id == IDOK) {
    // Read into a local copy first, so a wrong field keeps the dialog open with settings_
    // unchanged. Cancel leaves them unchanged too.
    media::compressor_settings chosen;
    if (!read_fields(dialog, chosen)) return;
    settings_ = chosen;
    EndDialog(dialog, IDOK);
  } else if (id == IDCANCEL) {
    EndDialog(dialog, IDCANCEL);
  }
}

bool C_compressor_about_dialog::on_init(HWND dialog) {
  show_icon(dialog);
  SetWindowTextA(dialog, C_xstr("About %").feed(name_).text());
  SetDlgItemTextA(dialog, compressor_ids::name, name_.c_str());
  const std::string name = name_.c_str();
  const char* library;
  // The text depends on words inside the compressor's name, matched with exact case: a name with
  // "Xvid" instead of "XviD" falls through to the last text, as does any name not recognized.
  // Renaming a compressor can therefore change what its About box says.
  if (name.find("XviD") != std::string::npos)
    library = "MPEG-4 video (simple profile) for handhelds,\nmade with the Xvid library (libxvidcore).";
  else if (name.find("Motion JPEG") != std::string::npos)
    library = "Motion JPEG video,\nmade with FFmpeg's libavcodec.";
  else
    library = "MPEG-4 video (simple profile) for handhelds,\nmade with FFmpeg's libavcodec.";
  SetDlgItemTextA(dialog, compressor_ids::library, library);
  app_.center_window(dialog);
  notify_dialog_shown(dialog, about_name);
  return true;
}

void C_compressor_about_dialog::on_command(HWND dialog, int id, int, HWND) {
  if (id == IDOK || id == IDCANCEL) EndDialog(dialog, id);
}

// Registers the function that the compressors call to show either dialog. It keeps the app
// pointer, so install_compressor_dialogs must be called with null before the app is destroyed.
void install_compressor_dialogs(C_app* app) {
  if (!app) {
    media::set_compressor_dialog(nullptr);
    return;
  }
  media::set_compressor_dialog(
      [app](HWND owner, const std::u16string& wide_name, bool about, media::compressor_settings& settings) -> HRESULT {
        const C_string name = C_string(wide_name.c_str()).to_utf8();
        if (about) {
          C_compressor_about_dialog dialog(*app, name);
          // However the About box is closed, the result is S_OK; only a dialog that could not be
          // created gives E_FAIL.
          return DialogBoxIndirect(owner, compressor_about_template(), dialog) == -1 ? E_FAIL : S_OK;
        }
        C_compressor_config_dialog dialog(*app, name, settings);
        const INT_PTR answer = DialogBoxIndirect(owner, compressor_config_template(), dialog);
        if (answer == -1) return E_FAIL;
        // Cancelling gives S_FALSE, which the SUCCEEDED macro also accepts. A caller that wants to
        // know whether the settings were confirmed has to compare with S_OK.
        return answer == IDOK ? S_OK : S_FALSE;
      });
}
