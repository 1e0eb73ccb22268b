/*
 * Finds the help text for a control id and shows it in a small popup window. show_context_help
 * looks the text up in a table, works out a place near the control and passes both to
 * show_help_popup, which runs a modal dialog with a help_popup object as its handler. The handler
 * measures the text to size the window, keeps it on the screen, paints it and closes it at a key,
 * a mouse button or the loss of focus. Positions travel in client coordinates of the parent and
 * become screen coordinates only in on_init.
 */
#include "app/context_help.h"

#include <algorithm>
#include <string>

#include "app/dialog_hooks.h"
#include "platform/win/translate.h"
#include "platform/win/ui/gdi.h"
#include "platform/win/ui/window.h"

namespace {

// A row without its own text; the null pointer tells help_text to continue with the id in `as`.
// Labels and spin buttons share the text of their control in this way.
constexpr C_help_row same(uint16_t id, uint16_t as) { return {id, nullptr, as}; }
// A row that ends the lookup. The text is the English source; it is translated only when a popup
// is created.
constexpr C_help_row text(uint16_t id, const char* t) { return {id, t, 0}; }

// Table order is the lookup order.
constexpr C_help_row rows[] = {
    text(1007, "Open video from a file on disk."),
    text(1009, "Convert opened video file to destination format, using specified parameters."),
    text(1039,
         "Context help about buttons. When clicked, cursor changes to question mark, and you may click other controls "
         "(buttons, boxes, etc) in the application window to learn its meaning."),
    text(1063,
         "Open directory with converted files. You will find converted files in this directory, and you may beam the "
         "files from there to the device. Note that you may change the target directory in the Preferences dialog."),
    text(1016, "Information about video file."),
    same(1033, 1016),
    text(1010, "Length of video clip (hours:minutes:seconds)."),
    text(1011, "Original resolution of video clip."),
    text(1046, "Number of frames per second in the opened video clip."),
    text(1045, "File size of video clip."),
    text(1013, "Current time of playback/convert position."),
    text(1067, "Audio playback rate of opened clip."),
    text(1069, "Audio stream type of opened clip."),
    text(1004,
         "Play video in normal mode. The video will be played in quality of the source file. Use this playback option "
         "for previewing the video."),
    text(1003,
         "Stop playback. If you preview video clip, this button will just pause playback. If you convert the clip, "
         "this button will cancel conversion."),
    text(1005,
         "Step one frame forward in video. Used for previewing purposes. You may also click this button and holding "
         "Enter to play video until you hold the key. When you release it, playback will stop."),
    text(1012,
         "Audio volume slider. This slider sets volume of sound output during playback in preview mode. It does not "
         "affect audio volume in converted video file."),
    same(1017, 1012),
    text(1065,
         "Volume in converted clip. Some video clips have low overall volume of audio stream. If you want raise the "
         "volume in converted clip, you may adjust the level here. Note that sound quality may suffer if sound volume "
         "will be too high, because wave will be clipped.\nThis setting is also applied to sound in preview mode, so "
         "you may adjust it during playing to a level, which produces quality sound (without noise) with appropriate "
         "volume."),
    same(1071, 1065),
    same(1066, 1065),
    text(1058, "Video window. Here you may see video as it will be displayed on your device."),
    text(1002,
         "Time trackbar. This bar displays current time position within file. You may move the arrow to change the "
         "file time. Also, you may hold down Shift while dragging the thumb to set current segment's start or end "
         "position, depending on which the current position is closer to."),
    text(1030,
         "Proposed size of converted file of selected segment, based on conversion settings. Note that this value is "
         "only a guess, and actual file size may be differnt in dependence on context of video and audio content."),
    text(1040, "Location where subtitles are written."),
    text(1015, "Video conversion settings. Here are selected parameters of converted video stream."),
    same(1019, 1015),
    text(1031, "Video converting mode will be set to landscape - width will be greater than height."),
    text(1032, "Video converting mode will be set to portrait - height will be greater than width."),
    text(1026,
         "Reduce video framerate by compressing only every other frame. This greatly reduces size of final compressed "
         "file, while visual impact is not dramatic. If source framerate is below 20 frames per second, reducing "
         "framerate may become very visible."),
    text(1028, "Video compression bitrate. Greater bitrate produces more quality images, but also bigger files."),
    same(1027, 1028),
    text(1081, "Selected video codec, used to compress video data. Press the Configure button to set parameters."),
    same(1083, 1081),
    same(1049, 1081),
    text(1079, "Configure video codec."),
    same(1077, 1079),
    text(1,
         "Audio conversion settings. Here are selected parameters of converted audio stream.\nIf opened video clip has "
         "no audio, these settings will be disabled."),
    same(1020, 1),
    text(1029, "Enable audio processing. If you uncheck this, the converted clip will not have audio."),
    text(1025,
         "Check if you want always have only mono sound in converted video file. If this is unchecked, the number of "
         "audio channels in converted file will equal to source video.\nYou may want to force mono sound if your "
         "mobile device doesn't support stereo playback, or you don't plan to listen to sound in stereo."),
    text(1021,
         "Sound playback frequency. Greater frequency produces more quality sound, but note that your device may not "
         "be able to play sound in selected frequency, so you may use frequency friendly for your target device."),
    same(1022, 1021),
    text(1023, "Sound compression bitrate. Greater bitrate produces more quality sound, but also bigger files."),
    same(1024, 1023),
    text(1080, "About audio codec."),
    text(1018,
         "This list allows you to setup multiple files for conversion and/or split your video clip into multiple "
         "parts, or convert only a segment of a video file. Each entry represents one final video file.\n\nWhen you "
         "click Convert, all defined files/segments will be converted into separate files."),
    same(1014, 1018),
    text(1037,
         "Set start time of current segment. Position the time slider to location where you'd like selected segment "
         "to start, and press this button."),
    text(1038,
         "Set end time of current segment. Position the time slider to location where you'd like selected segment to "
         "end, and press this button."),
    text(1056, "Split selected file/segment to two equal segment parts."),
    text(1006, "Create new segment."),
    text(1034, "Remove selected file from list."),
    text(1041,
         "Here you can load subtitles, which will be displayed with video clip, and converted/segmented when video is "
         "converted."),
    text(1042, "Filename of currently loaded subtitles file."),
    text(1043, "Load subtitles."),
    text(1044, "Unload subtitles."),
    text(1048, "Mode how screen area will be used."),
    same(1050, 1048),
    text(40013,
         "Video will fit onto screen without cropping. Black bars may be present if screen area has different ratio "
         "than video size."),
    text(40014, "Compromise between no cropping mode and full cropping mode."),
    text(40015,
         "Entire screen area will be used - black bars will be elliminated. Parts of video may be clipped away."),
    text(1052,
         "Package AVI file into PDB file format, suitable for uploading into Palm device's internal memory. Note that "
         "when using this option, you won't be able to put converted file into expansion memory card."),
    text(1105, "Shutdown the PC when conversion of all files is finished."),
    text(1047,
         "Automatically try to load subtitles when video file is opened. The subtitles file is searched in the same "
         "directory as the video file, with the same name, using extension used for subtitles files (.sub, .srt, "
         "etc)."),
    text(1070,
         "Pack subtitles into converted AVI file. With this option, subtitles will be encoded directly into converted "
         "video file, which simplifies transfer to the mobile device. Note that only Cinnabrook player in the target "
         "device will be able to read subtitles encoded this way.\nIf you clear this option, subtitles will be stored "
         "as .sub file with the same name as converted video file."),
    text(1073, "Load last project (including segments) when starting."),
    text(1074, "When checked, setting start/end time of one segment automatically adjust time of neighbour segment."),
    text(8, "Close this dialog."),
    text(1064, "Directory, where converted files will be placed."),
    same(1060, 1064),
    text(1061, "Browse destination directory."),
    same(1085, 1062),
    text(1062,
         "Font type used in the dialog. It has main affect on appearance of subtitles, which may contain specific "
         "national characters."),
    same(1087, 1090),
    text(1090,
         "Audio channel to use when converting stereo audio to mono. Typically mix is appropriate, but if you convert "
         "multi-langual clip, here you can choose which channel will be converted into the video."),
    same(1051, 1089),
    text(1089,
         "Type of target device, and it's screen resolution. Converted videos will be optimized to this screen size."),
    text(1092,
         "Cut away the black bars burnt into the picture (a wide film in a 4:3 frame), so that the picture fills more "
         "of the handheld's screen. The bars are found while the clip opens."),
    same(1093, 1094),
    text(1094,
         "Language of the sound track to use when a clip has several: a two or three letter code such as en, eng, de, "
         "deu or ger. Empty: the clip's default track."),
    same(1095, 1096),
    text(1096,
         "Language of the subtitle track inside a clip to show and convert when no subtitle file lies beside it: a "
         "two or three letter code such as en, eng, de, deu or ger. Empty: the clip's forced or default track."),
    // The options dialog's own help button.
    text(1091, "Click this button, then click any control of this dialog to learn what it does. F1 does the same."),
    {0, nullptr, 0},
};

constexpr int popup_inset_top = 2;
constexpr int popup_inset_left = 4;
constexpr int popup_inset_right = 8;
// Covers the top inset of 2 and leaves 6 pixels below the text.
constexpr int popup_extra_height = 8;
constexpr COLORREF popup_border_colour = RGB(118, 118, 118);
// Used for both measuring and painting; different flags would wrap the lines differently and the
// text would no longer fit the window. DT_NOPREFIX shows an "&" as it is instead of underlining
// the next letter.
constexpr UINT popup_text_format = DT_WORDBREAK | DT_NOPREFIX | DT_LEFT | DT_TOP;

dialog_template make_popup_template() {
  dialog_template t;
  // The size is only a placeholder, since on_init sets the real one once the text has been
  // measured.
  t.cx = 10;
  t.cy = 10;
  t.style = dlg_tool_popup;
  t.font_face = "MS Sans Serif";
  t.font_size = 8;
  return t;
}

HFONT make_popup_font() {
  // A negative height asks for the height of the characters without the internal leading. 8 points
  // at 96 dots per inch are 8 * 96 / 72 = 10.67, rounded to 11 pixels.
  return CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, DRAFT_QUALITY, 0, "MS Sans Serif");
}

// The rectangle for the text within a window of this size. For a width of 200 it runs from 4 to
// 192, so lines wrap at 188 pixels. Measuring and painting both take it from here and so wrap at
// the same place.
RECT text_area(int width, int height) {
  return RECT{popup_inset_left, popup_inset_top, width - popup_inset_right, height};
}

// Handler of one popup, made for a single showing. It owns its font and a copy of the translated
// text, and must outlive the dialog, which uses both for painting.
class help_popup : public dialog_handler {
 public:
  // A null text gives an empty popup, and a width of 0 stands for the default width. The position
  // is relative to the parent's client area, or to the screen when there is no parent.
  help_popup(const char* text, HWND parent, int x, int y, int width)
      : text_(text ? translate(text) : ""),
        parent_(parent),
        x_(x),
        y_(y),
        width_(width == 0 ? help_popup_default_width : width) {}
  ~help_popup() override {
    // The font is still null when the dialog could not be created and on_init did not run.
    if (font_) DeleteObject(font_);
  }

  // Sizes and places the window before it is used: the height depends on how the text wraps at the
  // given width, so it has to be measured first.
  bool on_init(HWND dialog) override {
    font_ = make_popup_font();
    SetWindowFont(dialog, font_, false);
    POINT corner{x_, y_};
    if (parent_) ClientToScreen(parent_, &corner);

    // A memory device context is enough for measuring, as nothing is drawn. The popup's font must
    // be selected into it, or the height would be that of the default font.
    HDC measure = CreateCompatibleDC(nullptr);
    HFONT previous = SelectObject(measure, font_);
    // The height can be 0, because DT_CALCRECT extends the rectangle downwards as needed and only
    // the width limits the lines.
    RECT area = text_area(width_, 0);
    const int text_height = DrawTextA(measure, text_.c_str(), -1, &area, popup_text_format | DT_CALCRECT);
    // The old font goes back before the context is deleted, so that font_ is no longer selected
    // anywhere and can be deleted later.
    SelectObject(measure, previous);
    DeleteDC(measure);
    const int height = text_height + popup_extra_height;

    const SIZE screen = get_screen_size();
    int x = corner.x;
    int y = corner.y;
    // Moves the popup back inside the right and bottom edges: on a screen 1024 wide, a popup of
    // 300 at 900 goes to 724.
    if (x + width_ > screen.cx) x = screen.cx - width_;
    if (y + height > screen.cy) y = screen.cy - height;
    // Applied last, so that a popup larger than the screen shows its beginning and loses its end.
    x = std::max(x, 0);
    y = std::max(y, 0);
    MoveWindow(dialog, x, y, width_, height, TRUE);
    // Reported only after the move, when the window has its final place and size.
    notify_dialog_shown(dialog, help_popup_name);
    return true;
  }

  // Paints everything, text included, in the erase step; returning true says that the background
  // is done. The order matters: fill, then border, then text on top.
  bool on_erase_background(HWND dialog, HDC dc) override {
    RECT client;
    GetClientRect(dialog, &client);
    fill_rect(dc, client, GetSysColor(COLOR_INFOBK));
    // The popup's border: window managers draw none around a tool popup.
    frame_rect(dc, client, popup_border_colour);
    HFONT previous = SelectObject(dc, font_);
    // Without this the text would be drawn on boxes of the context's own background colour instead
    // of the tooltip colour.
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
    RECT area = text_area(client.right, client.bottom);
    DrawTextA(dc, text_.c_str(), -1, &area, popup_text_format);
    // Puts the former font back, so that the context does not keep a font that the destructor will
    // delete.
    SelectObject(dc, previous);
    return true;
  }

  // Any key, a press of one of the three mouse buttons or the loss of focus closes the popup. True
  // marks the message as used; other messages, such as mouse moves, get false and are handled as
  // usual.
  bool on_input(HWND dialog, UINT message, WPARAM, LPARAM) override {
    switch (message) {
      case WM_KEYDOWN:
      case WM_CHAR:
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_MBUTTONDOWN:
      case WM_KILLFOCUS:
        EndDialog(dialog, 0);
        return true;
      default:
        return false;
    }
  }

  // Enter and Esc can reach a dialog as the commands OK and Cancel instead of as keys, so these
  // close the popup too.
  void on_command(HWND dialog, int id, int, HWND) override {
    if (id == IDOK || id == IDCANCEL) EndDialog(dialog, 0);
  }

 private:
  std::string text_;
  HWND parent_;
  int x_, y_, width_;
  HFONT font_ = nullptr;
};

}  // namespace

// Gives the whole table. It has no count: a reader has to stop at the row whose id is 0.
const C_help_row* help_table() { return rows; }

// Follows shared rows until one has a text: 1017 leads to 1012, whose text is returned. The row
// pointed to may stand before or after the sharing one, as each hop searches from the top, and the
// first row with a matching id wins. Unknown ids, and 0, give no_help_text.
const char* help_text(int control_id) {
  int id = control_id;
  // Each shared row leads to a text row; a bound keeps a faulty chain of
  // shared rows from looping.
  for (size_t hops = 0; hops < std::size(rows); ++hops) {
    const C_help_row* row = rows;
    while (row->id != 0 && row->id != id) ++row;
    // The search stopped at the closing row, so the id is not in the table. Id 0 would match that
    // row itself and has to be refused too.
    if (row->id == 0 || id == 0) return no_help_text;
    if (row->text) return row->text;
    id = row->same_as;
  }
  // Reached only when the shared rows lead round in a circle.
  return no_help_text;
}

// Shows the help for a control beneath it, or for the window as a whole when the id is 0 or names
// no control in the parent. The call returns when the popup has been closed.
void show_context_help(HWND parent, int control_id) {
  HWND control = control_id ? GetDlgItem(parent, control_id) : nullptr;
  if (!control) {
    // F1 while no control has the focus: under the middle of the window
    // rather than in the corner of the screen.
    RECT client{};
    GetClientRect(parent, &client);
    // Centred across and a third of the way down. In a client area of 800 by 600, a popup 300 wide
    // would start at 250, 200.
    show_help_popup(help_text(control_id), parent, (client.right - context_help_width) / 2, client.bottom / 3,
                    context_help_width);
    return;
  }
  RECT rect{};
  GetWindowRect(control, &rect);
  POINT corner{rect.left, rect.bottom};
  // GetWindowRect gives screen coordinates, but show_help_popup expects those of the parent's
  // client area.
  ScreenToClient(parent, &corner);
  // Starts 2 pixels below the control's lower left corner and 40 to the left of it. This may lie
  // beyond the screen; on_init corrects that.
  show_help_popup(help_text(control_id), parent, corner.x - 40, corner.y + 2, context_help_width);
}

// Runs the popup as a modal dialog and returns false only if it could not be shown. The handler
// lives on this stack frame, which is enough because the call does not return before the dialog
// ends.
bool show_help_popup(const char* text, HWND parent, int x, int y, int width) {
  // Built at the first call and shared by later ones; whatever differs between popups is in the
  // handler.
  static const dialog_template popup_template = make_popup_template();
  help_popup handler(text, parent, x, y, width);
  return DialogBoxIndirect(parent, popup_template, handler) != -1;
}
