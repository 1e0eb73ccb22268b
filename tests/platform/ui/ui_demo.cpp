// A small skinned window built only on the user-interface layer, with
// every control kind over a background picture.  Run it to look at it;
// `ui_demo --screenshot out.png` saves the window's picture and exits.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win/time.h"
#include "platform/win/ui/common_dialogs.h"
#include "platform/win/ui/gdi.h"
#include "platform/win/ui/window.h"
#include "platform/win/video_surface.h"

namespace {

// Builds one dialog full of sample controls and sample values and either leaves it running or
// saves its picture. main creates the dialog with a demo_window as handler; on_init makes the
// background, the button sheet and the font, which the erase, colour and draw callbacks then paint
// from. Controls are tied to their behaviour by number alone: the ids given in demo_template
// appear again in the menu, on_init, on_command, on_ctl_color and on_draw_item, so an id must be
// changed in all the places that use it.
constexpr int background_width = 560;
constexpr int background_height = 500;

// A picture of a handheld: a dark body on a blue-grey gradient.
HBITMAP make_background() {
  std::vector<uint8_t> bgr(static_cast<size_t>(background_width) * background_height * 3);
  for (int y = 0; y < background_height; ++y) {
    for (int x = 0; x < background_width; ++x) {
      uint8_t* p = &bgr[(static_cast<size_t>(y) * background_width + x) * 3];
      // Red and green grow downwards and blue grows to the right. The largest values, at the
      // bottom right corner, are 119, 149 and 199, so the casts to a byte below lose nothing.
      int r = 60 + y * 60 / background_height, g = 80 + y * 70 / background_height, b = 120 + x * 80 / background_width;
      const bool body = x > 175 && x < 415 && y > 200 && y < 430;
      if (body) {
        r = 40;
        g = 42;
        b = 48;
      }
      p[0] = static_cast<uint8_t>(b);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(r);
    }
  }
  // Row 0 was written as the top row, so the height is passed negative; a positive one would turn
  // the picture upside down.
  return create_dib_bitmap(background_width, -background_height, 24, bgr.data(), background_width * 3);
}

// The button cells: rows Open, Convert, Help, Files; columns normal, disabled, pressed.
HBITMAP make_buttons() {
  // Each cell is 48 pixels square, which makes the sheet 144 by 192. on_draw_item computes its
  // source position from the same cell size.
  const int w = 48 * 3, h = 48 * 4;
  std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
  // These triples are red, green, blue; the pixel bytes below are written in the opposite order.
  const uint8_t colours[4][3] = {{40, 160, 60}, {200, 120, 30}, {50, 90, 200}, {160, 60, 160}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int row = y / 48, column = x / 48;
      // Offsets from the centre of the cell, from -24 to 23.
      const int cx = x % 48 - 24, cy = y % 48 - 24;
      uint8_t* p = &bgr[(static_cast<size_t>(y) * w + x) * 3];
      // Comparing squares avoids a root. A radius of 21 leaves a margin of about three pixels in
      // the cell.
      const bool disc = cx * cx + cy * cy < 21 * 21;
      int r = colours[row][0], g = colours[row][1], b = colours[row][2];
      // The disabled look is the plain average: 40, 160, 60 becomes a grey of 86.
      if (column == 1) r = g = b = (r + g + b) / 3;
      if (column == 2) {
        r /= 2;
        g /= 2;
        b /= 2;
      }
      // This comes after the column changes so that the corners keep the same grey in all three
      // states; done earlier, a pressed button would darken its corners too.
      if (!disc) r = g = b = 225;
      p[0] = static_cast<uint8_t>(b);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(r);
    }
  }
  return create_dib_bitmap(w, -h, 24, bgr.data(), w * 3);
}

// Sizes and positions are in dialog units. At 6 by 13 pixels per base unit, 373 by 308 units give
// 559 by 500 pixels, close to the background's size but not equal to it, which is why on_init sets
// the client size again in pixels.
dialog_template demo_template() {
  dialog_template t;
  t.caption = "Cinnabrook Mobile Video Converter";
  t.cx = 373;
  t.cy = 308;
  t.style = dlg_accept_files | dlg_minimize_box;
  auto add = [&](int id, control_kind kind, const char* text, int x, int y, int w, int h, DWORD style = 0) {
    t.controls.push_back({id, kind, text, x, y, w, h, style});
  };
  add(1018, control_kind::label, "F&iles:", 5, 8, 56, 8);
  add(1006, control_kind::push_button, "Add files", 68, 7, 41, 12);
  add(1034, control_kind::push_button, "Remove", 119, 7, 41, 12);
  add(1014, control_kind::list_box, "", 5, 20, 194, 49, ctl_notify);
  add(1007, control_kind::owner_draw_button, "&Open", 203, 39, 32, 30);
  add(1009, control_kind::owner_draw_button, "&Convert", 240, 39, 32, 30);
  add(1039, control_kind::owner_draw_button, "&Help", 203, 72, 32, 30);
  add(1063, control_kind::owner_draw_button, "Files", 240, 72, 32, 30);
  add(1037, control_kind::push_button, "Set st&art", 5, 72, 37, 12);
  add(1038, control_kind::push_button, "Set &end", 45, 72, 36, 12);
  add(1056, control_kind::push_button, "Sp&lit", 84, 72, 37, 12);
  add(1017, control_kind::label, "&Volume", 129, 76, 41, 9);
  add(1012, control_kind::trackbar, "", 126, 84, 61, 14);
  add(1052, control_kind::check_box, "Make PDB file", 5, 89, 76, 9);
  add(1041, control_kind::label, "Su&btitles:", 5, 100, 78, 9);
  add(1042, control_kind::sunken_label, "clip.srt", 5, 110, 100, 10);
  add(1004, control_kind::push_button, "&Play", 128, 105, 33, 14);
  // Starts disabled, so the window shows a standard button in that state as well.
  add(1003, control_kind::push_button, "&Stop", 163, 105, 33, 14, ctl_disabled);
  add(1005, control_kind::push_button, "S&tep", 198, 105, 33, 14);
  add(1043, control_kind::push_button, "Load", 12, 122, 40, 12);
  add(1044, control_kind::push_button, "Unload", 59, 122, 40, 12);
  add(1048, control_kind::label, "Crop mode:", 51, 138, 44, 8);
  add(1050, control_kind::group_box, "", 50, 143, 54, 45);
  // ctl_group opens a new radio group here. The three ids must stay consecutive, because on_init
  // passes the first and the last to CheckRadioButton as a range.
  add(40013, control_kind::radio_button, "No", 56, 151, 43, 11, ctl_group);
  add(40014, control_kind::radio_button, "Medium", 56, 162, 43, 11);
  add(40015, control_kind::radio_button, "Full", 56, 173, 43, 11);
  add(1033, control_kind::label, "Clip info", 5, 193, 82, 9);
  add(1016, control_kind::group_box, "", 5, 199, 100, 65);
  add(1010, control_kind::label, "Length: 0:01:30", 10, 206, 90, 9);
  add(1011, control_kind::label, "Resolution: 320x240", 10, 215, 90, 9);
  add(1046, control_kind::label, "FPS: 25.00", 10, 224, 90, 9);
  add(1045, control_kind::label, "File size: 4.2 MB", 10, 233, 90, 9);
  add(1067, control_kind::label, "Audio rate: 44100 Hz", 10, 242, 90, 9);
  // The black area is the host of the video surface that on_init creates.
  add(1058, control_kind::black_rect, "", 138, 145, 110, 82);
  add(1019, control_kind::label, "Video settings", 281, 35, 61, 9);
  add(1015, control_kind::group_box, "", 280, 40, 89, 95);
  add(1031, control_kind::radio_button, "Landscape", 284, 48, 76, 9, ctl_group);
  add(1032, control_kind::radio_button, "Portrait", 284, 58, 76, 9);
  add(1026, control_kind::check_box, "Reduce frames", 284, 70, 76, 9);
  add(1083, control_kind::label, "Codec:", 284, 85, 32, 8);
  add(1079, control_kind::push_button, "Configure", 320, 83, 46, 12);
  add(1081, control_kind::sunken_label, "XviD MPEG-4 Codec", 284, 97, 82, 11);
  add(1027, control_kind::label, "Bit&rate", 287, 109, 71, 9);
  // The height includes the opened list, as for a Win32 combo box, and so reaches over the
  // controls laid out below it.
  add(1028, control_kind::drop_down, "", 285, 119, 74, 153);
  add(1020, control_kind::label, "Audio settings", 281, 136, 61, 9);
  add(1, control_kind::group_box, "", 280, 141, 89, 130);
  add(1029, control_kind::check_box, "Enable", 284, 149, 76, 9);
  add(1025, control_kind::check_box, "Force &mono", 284, 159, 76, 9);
  add(1022, control_kind::label, "Fre&quency", 287, 169, 64, 9);
  add(1021, control_kind::drop_down, "", 285, 179, 74, 85);
  add(1055, control_kind::label, "Codec:", 284, 221, 32, 8);
  add(1080, control_kind::link_button, "lame.sourceforge.io", 310, 219, 62, 12);
  add(1071, control_kind::label, "Volume boost (%):", 282, 245, 77, 9);
  add(1065, control_kind::edit, "", 285, 256, 29, 12, ctl_number);
  // An auto-buddy up-down control in Win32 attaches itself to the control before it, so this entry
  // has to follow the edit box 1065.
  add(1066, control_kind::up_down, "", 315, 255, 9, 14, ctl_auto_buddy | ctl_arrow_keys | ctl_align_right);
  add(1013, control_kind::label, "C&urrent time: 0:00:12", 5, 270, 100, 9);
  // Not a button in use: on_draw_item paints its window text here as two lines of subtitles.
  add(1040, control_kind::owner_draw_button, "", 112, 230, 167, 22);
  add(1090, control_kind::etched_line, "", 112, 256, 167, 1);
  add(1091, control_kind::icon, "", 112, 260, 14, 14);
  add(1092, control_kind::centred_label, "Centred label", 130, 262, 140, 9);
  add(1093, control_kind::default_button, "OK", 228, 270, 45, 13);
  // Only a first position; on_init moves the bar to the bottom edge in pixels.
  add(1002, control_kind::trackbar, "", 0, 287, 371, 20, ctl_ticks | ctl_sel_range);
  return t;
}

// The dialog's handler and the holder of what its painting needs. The dialog is created with a
// reference to it, so it has to live as long as the window does; main keeps it in a local variable
// until after ui_shutdown.
class demo_window : public dialog_handler {
 public:
  HWND window = nullptr;
  // Made in on_init, before the first painting, and read by the erase, colour and draw callbacks.
  HBITMAP background = nullptr, buttons = nullptr;
  HFONT font = nullptr;
  std::shared_ptr<video_surface> video;

  bool on_init(HWND d) override {
    window = d;
    // The pictures and the font come first because the painting callbacks use them without
    // checking for null.
    background = make_background();
    buttons = make_buttons();
    font = CreateFontA(-12, 0, 0, 0, 100, 0, 0, 0, ANSI_CHARSET, 0, 0, DRAFT_QUALITY, 0, "Arial");
    // Menu entries reuse the ids of buttons where both do the same thing, so on_command sees one
    // number for either, for example 1007 for opening a file.
    SetMenu(d,
            create_menu({
                {"&File",
                 0,
                 false,
                 {{"&Open video file\tAlt+O", 1007}, {"&Close video file(s)", 1053}, {"", 0, true}, {"E&xit", 1008}}},
                {"Co&ntrol", 0, false, {{"&Play\tAlt+P", 1004}, {"&Stop\tAlt+S", 1003}}},
                {"Preference&s", 1072},
                {"Help", 0, false, {{"&Context help\tAlt+H", 1039}, {"&About...", 1057}}},
            }));
    HWND status = create_status_bar(d, 1100);
    // The first part ends at pixel 400; -1 extends the last one to the right edge, as in the Win32
    // status bar.
    status_set_parts(status, {400, -1});
    status_set_text(status, 0, "Subtitles opened: 'clip.srt'");
    status_set_text(status, 1, "clip.avi");
    SetWindowFont(d, font, false);
    // The font is set on each child separately, after the controls exist; setting it on the dialog
    // is not relied on to reach them.
    for (HWND c : EnumChildWindows(d)) SetWindowFont(c, font, false);
    HWND list = GetDlgItem(d, 1014);
    for (const char* s :
         {"holiday (1/2).avi  0:00:00 - 0:00:45", "holiday (2/2).avi  0:00:45 - 0:01:30", "interview.mpg"}) {
      list_add_string(list, s);
    }
    list_set_selection(list, 0);
    for (int rate : {8000, 11025, 16000, 22050, 32000, 44100})
      list_add_string(GetDlgItem(d, 1021), std::to_string(rate) + " Hz");
    // Indices count from zero, so 3 selects 22050 Hz here and 2 selects 64 kbps below.
    list_set_selection(GetDlgItem(d, 1021), 3);
    for (int rate : {32, 48, 64, 96, 128, 256}) list_add_string(GetDlgItem(d, 1028), std::to_string(rate) + " kbps");
    list_set_selection(GetDlgItem(d, 1028), 2);
    CheckDlgButton(d, 1029, BST_CHECKED);
    CheckDlgButton(d, 1026, BST_CHECKED);
    // The arguments are the first id, the last id and the one to check; the others in the range
    // are cleared.
    CheckRadioButton(d, 1031, 1032, 1032);
    CheckRadioButton(d, 40013, 40015, 40014);
    SetDlgItemTextA(d, 1065, "150");
    HWND volume = GetDlgItem(d, 1012);
    trackbar_set_range(volume, 0, 64, true);
    trackbar_set_pos(volume, 48, true);
    HWND time = GetDlgItem(d, 1002);
    trackbar_set_range(time, 0, 180, true);
    trackbar_set_tick_freq(time, 30);
    trackbar_set_selection(time, 20, 90, true);
    trackbar_set_pos(time, 24, true);
    // on_draw_item reads this text back through GetWindowTextA, so changing the window text is all
    // it takes to change the subtitle.
    SetDlgItemTextA(d, 1040, "Where are you going?\nTo the harbour.");
    // The background is drawn at a fixed size and never scaled, so the client area has to match it
    // exactly.
    set_client_size(d, background_width, background_height);
    ShowWindow(status, SW_SHOW);
    // The time bar covers the picture's bottom 32 pixels.
    MoveWindow(time, 0, background_height - 32, background_width, 32, TRUE);
    // The owner-drawn buttons are set to the exact cell size in pixels, since conversion from
    // dialog units can round to something else.
    for (int id : {1007, 1009, 1039, 1063}) {
      RECT r;
      GetWindowRect(GetDlgItem(d, id), &r);
      POINT p{r.left, r.top};
      // GetWindowRect gives screen coordinates, while MoveWindow wants them relative to the
      // dialog's client area.
      ScreenToClient(d, &p);
      MoveWindow(GetDlgItem(d, id), p.x, p.y, 48, 48, TRUE);
    }
    // Makes Convert show the disabled column of the button sheet.
    EnableWindow(GetDlgItem(d, 1009), FALSE);
    HWND host = GetDlgItem(d, 1058);
    video = create_video_surface(host);
    RECT hole;
    GetClientRect(host, &hole);
    // Leaves a border of eight pixels in which the black host stays visible.
    video->set_position(RECT{8, 8, hole.right - 8, hole.bottom - 8});
    video->set_visible(true);
    // Mouse input on the video goes to the dialog instead of ending at the surface.
    video->set_message_drain(d);
    present_test_picture();
    // Centring waits until the size is final.
    center_window(d);
    SetTimer(d, 1, 100);
    return true;
  }

  void present_test_picture() {
    const int w = 160, h = 120;
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &frame[(static_cast<size_t>(y) * w + x) * 4];
        // Splits the width into seven bars numbered 0 to 6: x = 22 gives 154 / 160 = 0 and x = 23
        // gives 161 / 160 = 1.
        const int bar = x * 7 / w;
        // The three conditions together yield white, yellow, cyan, green, magenta, red and blue
        // from left to right; bar 4, for example, has red and blue but no green.
        const uint8_t r = (bar == 0 || bar == 1 || bar == 4 || bar == 5) ? 220 : 30;
        const uint8_t g = (bar <= 3) ? 220 : 30;
        const uint8_t b = (bar % 2 == 0) ? 220 : 30;
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0;
      }
    }
    video->present(frame.data(), w, h, w * 4, 32, false);
  }

  void on_command(HWND d, int id, int code, HWND) override {
    char line[128];
    std::snprintf(line, sizeof line, "Command %d (notification %d)", id, code);
    // The status text is written before the window may be destroyed below, while the status bar
    // still exists.
    status_set_text(GetDlgItem(d, 1100), 0, line);
    // Starts context help mode; the control clicked next is reported through on_help.
    if (id == 1039) SendMessageA(d, WM_SYSCOMMAND, SC_CONTEXTHELP, 0);
    if (id == 1008 || id == IDCANCEL) DestroyWindow(d);
  }

  void on_help(HWND d, int id, HWND) override {
    char line[64];
    std::snprintf(line, sizeof line, "Help for control %d", id);
    status_set_text(GetDlgItem(d, 1100), 0, line);
  }

  // Stops the timer and releases the surface while the handler is still in place, then posts the
  // quit message that ends run_message_loop.
  void on_destroy(HWND) override {
    KillTimer(window, 1);
    video.reset();
    PostQuitMessage(0);
  }

  bool on_erase_background(HWND, HDC dc) override {
    draw_bitmap(dc, 0, 0, background_width, background_height, background, 0, 0);
    // Reports the background as erased, so that no default fill covers the picture.
    return true;
  }

  ctl_color_result on_ctl_color(HWND d, HDC dc, int id, HWND control) override {
    // Controls in the first list get their piece of the background copied in before their text is
    // drawn; those in the second get the same with a shift of one pixel; those in the third only
    // get transparent text. An id in none of them keeps the default colours.
    static const int copied[] = {1002, 1010, 1011, 1012, 1013, 1030, 1040, 1045, 1046, 1067, 1069};
    static const int sunken[] = {1042, 1081, 1082};
    static const int plain[] = {1017, 1018, 1019, 1020, 1022, 1024, 1025, 1026,  1027,  1029,  1031, 1032, 1033, 1041,
                                1048, 1050, 1052, 1055, 1071, 1083, 1105, 40013, 40014, 40015, 1,    1015, 1016, 1092};
    auto in = [id](const auto& list) { return std::find(std::begin(list), std::end(list), id) != std::end(list); };
    const bool copy = in(copied), shift = in(sunken);
    if (!copy && !shift && !in(plain)) return {};
    if (copy || shift) {
      RECT r;
      GetWindowRect(control, &r);
      POINT p{r.left, r.top};
      ScreenToClient(d, &p);
      const int offset = shift ? 1 : 0;
      // The copied piece must start where the control lies, or the picture would break at its
      // edges. A sunken control at (7, 178) takes its piece from (8, 179), since its edge takes up
      // one pixel.
      draw_bitmap(dc, 0, 0, r.right - r.left, r.bottom - r.top, background, p.x + offset, p.y + offset);
    }
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, id == 1040 ? RGB(255, 255, 255) : RGB(235, 235, 235));
    return {true, true};
  }

  void on_draw_item(HWND, const draw_item_info& item) override {
    const std::string text = GetWindowTextA(item.item);
    SelectObject(item.dc, font);
    SetBkMode(item.dc, TRANSPARENT);
    // The subtitle area returns here, before the row lookup, which would otherwise give it the
    // last row of the button sheet.
    if (item.control_id == 1040) {
      RECT r = item.rect;
      DrawTextA(item.dc, text.c_str(), -1, &r, DT_CENTER | DT_NOPREFIX);
      return;
    }
    const int row = item.control_id == 1007 ? 0 : item.control_id == 1009 ? 1 : item.control_id == 1039 ? 2 : 3;
    // Pressed is tested before disabled, so it wins if both flags are set.
    const int column = (item.item_state & ODS_SELECTED) ? 2 : (item.item_state & ODS_DISABLED) ? 1 : 0;
    // A disabled Convert button, in column 1 and row 1, is taken from (48, 48) in the sheet.
    draw_bitmap(item.dc, item.rect.left, item.rect.top, 48, 48, buttons, column * 48, row * 48);
    if (item.item_state & ODS_FOCUS) {
      frame_rect(item.dc, RECT{item.rect.left + 1, item.rect.top + 1, item.rect.right - 1, item.rect.bottom - 1},
                 RGB(0, 0, 0));
    }
    RECT r = item.rect;
    r.bottom -= 2;
    // The label moves one pixel down and right with the press. It moves a copy of the rectangle,
    // as the item itself is const.
    if (item.item_state & ODS_SELECTED) OffsetRect(r, 1, 1);
    SetTextColor(item.dc, (item.item_state & ODS_DISABLED) ? RGB(128, 128, 128) : RGB(0, 0, 0));
    DrawTextA(item.dc, text.c_str(), -1, &r, DT_CENTER | DT_BOTTOM | DT_SINGLELINE);
  }

  // Inside the class this hides any global function of the same name, and it takes the rectangle
  // by reference.
  static void OffsetRect(RECT& r, int dx, int dy) {
    r.left += dx;
    r.right += dx;
    r.top += dy;
    r.bottom += dy;
  }

  void on_timer(HWND d, UINT_PTR) override {
    char line[64];
    // Tenths of a second, starting again after 1000, that is every 100 seconds. A value of 754
    // gives 754 / 600 = 1 minute and 75 % 60 = 15 seconds, shown as 0:01:15.
    const DWORD t = timeGetTime() / 100 % 1000;
    std::snprintf(line, sizeof line, "C&urrent time: 0:%02u:%02u", t / 600, t / 10 % 60);
    SetDlgItemTextA(d, 1013, line);
  }
};

}  // namespace

// The exit code is 0 on success, 1 if the window could not be created and 2 if the picture could
// not be saved.
int main(int argc, char** argv) {
  std::string screenshot;
  // The bound keeps argv[i + 1] inside the arguments, so "--screenshot" as the last word is
  // ignored. The scan runs before ui_startup, which gets a pointer to argc and may change it.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--screenshot") == 0) screenshot = argv[i + 1];
  }
  // Qt picks its platform when the application object is created, so the preference has to be set
  // before ui_startup.
  prefer_x11_platform();
  ui_startup(&argc, argv);
  // Answers false to every request to start a program, so a click on the link opens nothing.
  set_process_launcher([](const std::vector<std::string>&) { return false; });
  demo_window demo;
  HWND window = CreateDialogIndirect(nullptr, demo_template(), demo);
  if (!window) return 1;
  ShowWindow(window, SW_SHOW);
  int code = 0;
  if (!screenshot.empty()) {
    // No message loop runs in this branch, so queued layout, paint and timer events are handled by
    // pumping before the window is grabbed.
    for (int i = 0; i < 50; ++i) pump_messages();
    redraw_window(window, true);
    pump_messages();
    HBITMAP shot = grab_window(window);
    code = save_bitmap_png(shot, screenshot) ? 0 : 2;
    DeleteObject(shot);
    DestroyWindow(window);
  } else {
    code = run_message_loop();
  }
  ui_shutdown();
  return code;
}
