/*
 * Turns a result code into a readable sentence by searching a constant table of code and text
 * pairs. error_text_of does the search and hands out the table's own English text; AMGetErrorTextA
 * and AMGetErrorTextW both start from it and copy the result into the caller's buffer, cut to fit
 * and closed with a zero. Between search and copy the byte version may swap the text for its
 * translation, while the UTF-16 version copies the table's text as it stands. The table is
 * constant and the functions keep nothing between calls, so they can be called in any order.
 */
#include "platform/dshow/error_text.h"

#include <algorithm>
#include <cstring>

#include "platform/win/errors.h"
#include "platform/win/translate.h"

namespace {

// One row of the table below. A row's position carries no meaning as long as its code appears
// once; if a code were entered twice, the search would stop at the earlier row and the later text
// would never be shown.
struct error_entry {
  // The full 32-bit result code, compared as a whole. A Win32 error therefore has to be entered
  // through HRESULT_FROM_WIN32: error 2 (file not found) is stored as 0x80070002, and a bare 2
  // would not match it. Success codes such as VFW_S_PARTIAL_RENDER have rows too, so having a text
  // does not mean that the code is a failure.
  HRESULT code;
  // The untranslated English text. It has to stay plain ASCII, because AMGetErrorTextW widens it
  // byte by byte, and it is also the string that AMGetErrorTextA passes to translate, so changing
  // the wording here changes what is looked up there.
  const char* text;
};

// Every code the framework, the system filters and the program's filters
// return, with the text the user sees in a graph error message.
const error_entry error_table[] = {
    // General COM and Win32 codes.
    {E_NOTIMPL, N_("The operation is not implemented.")},
    {E_NOINTERFACE, N_("The object does not support the requested interface.")},
    {E_POINTER, N_("A required pointer was missing.")},
    {E_ABORT, N_("The operation was aborted.")},
    {E_FAIL, N_("The operation failed for an unspecified reason.")},
    {E_UNEXPECTED, N_("The operation failed unexpectedly.")},
    {E_ACCESSDENIED, N_("Access to the file or object was denied.")},
    {E_HANDLE, N_("An invalid handle was used.")},
    {E_OUTOFMEMORY, N_("There is not enough memory to complete the operation.")},
    {E_INVALIDARG, N_("One or more arguments are invalid.")},
    {CLASS_E_NOAGGREGATION, N_("The object cannot be created as part of an aggregate.")},
    {CLASS_E_CLASSNOTAVAILABLE, N_("The object's class is not available.")},
    {REGDB_E_CLASSNOTREG, N_("The requested component is not installed.")},
    {CO_E_NOTINITIALIZED, N_("The component library has not been initialised.")},
    {RPC_E_CHANGED_MODE, N_("The thread's threading mode cannot be changed.")},
    {DISP_E_TYPEMISMATCH, N_("A value has the wrong type.")},
    {DISP_E_BADVARTYPE, N_("A value has a type that is not supported.")},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), N_("The file cannot be found.")},
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), N_("The folder of the file cannot be found.")},
    {HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), N_("Too many files are open.")},
    {HRESULT_FROM_WIN32(ERROR_INVALID_DATA), N_("The data is invalid.")},
    {HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT), N_("The medium is write-protected.")},
    {HRESULT_FROM_WIN32(ERROR_NOT_READY), N_("The drive is not ready.")},
    {HRESULT_FROM_WIN32(ERROR_SEEK), N_("The drive cannot find the requested area.")},
    {HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), N_("The file cannot be written.")},
    {HRESULT_FROM_WIN32(ERROR_READ_FAULT), N_("The file cannot be read.")},
    {HRESULT_FROM_WIN32(ERROR_GEN_FAILURE), N_("A device attached to the computer is not working.")},
    {HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), N_("The file is in use by another program.")},
    {HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION), N_("A part of the file is locked by another program.")},
    {HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), N_("The end of the file was reached.")},
    {HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL), N_("The disk is full.")},
    {HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), N_("The request is not supported.")},
    {HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), N_("The file exists already.")},
    {HRESULT_FROM_WIN32(ERROR_DISK_FULL), N_("There is not enough space on the disk.")},
    {HRESULT_FROM_WIN32(ERROR_INVALID_NAME), N_("The file name or folder name is not valid.")},
    {HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), N_("The file cannot be created because it exists already.")},
    {HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), N_("The file name is too long.")},
    {HRESULT_FROM_WIN32(ERROR_DIRECTORY), N_("The folder name is not valid.")},

    // Media framework codes.
    {VFW_E_INVALIDMEDIATYPE, N_("The media type is not valid.")},
    {VFW_E_INVALIDSUBTYPE, N_("The media subtype is not valid.")},
    {VFW_E_NEED_OWNER, N_("The object can only be created inside another object.")},
    {VFW_E_ENUM_OUT_OF_SYNC, N_("The enumerated set changed during the enumeration.")},
    {VFW_E_ALREADY_CONNECTED, N_("A pin involved in the operation is already connected.")},
    {VFW_E_FILTER_ACTIVE, N_("The operation cannot be performed while the filter is active.")},
    {VFW_E_NO_TYPES, N_("A pin does not offer any media types.")},
    {VFW_E_NO_ACCEPTABLE_TYPES, N_("The two pins have no common media type.")},
    {VFW_E_INVALID_DIRECTION, N_("Two pins of the same direction cannot be connected.")},
    {VFW_E_NOT_CONNECTED, N_("The operation needs a connected pin.")},
    {VFW_E_NO_ALLOCATOR, N_("No sample buffer allocator is available.")},
    {VFW_E_RUNTIME_ERROR, N_("An error occurred while the stream was running.")},
    {VFW_E_BUFFER_NOTSET, N_("No buffer space has been set.")},
    {VFW_E_BUFFER_OVERFLOW, N_("The data does not fit into the buffer.")},
    {VFW_E_BADALIGN, N_("The buffer alignment is not valid.")},
    {VFW_E_ALREADY_COMMITTED, N_("The allocator cannot be changed while it is committed.")},
    {VFW_E_BUFFERS_OUTSTANDING, N_("Sample buffers are still in use.")},
    {VFW_E_NOT_COMMITTED, N_("The allocator is not committed.")},
    {VFW_E_SIZENOTSET, N_("The allocator's buffer size has not been set.")},
    {VFW_E_NO_CLOCK, N_("No reference clock is available.")},
    {VFW_E_NO_SINK, N_("No event receiver is available.")},
    {VFW_E_NO_INTERFACE, N_("A required interface is not available.")},
    {VFW_E_NOT_FOUND, N_("The object or name was not found.")},
    {VFW_E_CANNOT_CONNECT, N_("No combination of intermediate filters could connect the two pins.")},
    {VFW_E_CANNOT_RENDER, N_("No combination of filters could render the stream.")},
    {VFW_E_CHANGING_FORMAT, N_("The media format cannot be changed now.")},
    {VFW_E_STATE_CHANGED, N_("The state changed during the operation.")},
    {VFW_E_NOT_STOPPED, N_("The operation needs the filter graph to be stopped.")},
    {VFW_E_NOT_PAUSED, N_("The operation needs the filter graph to be paused.")},
    {VFW_E_NOT_RUNNING, N_("The operation needs the filter graph to be running.")},
    {VFW_E_WRONG_STATE, N_("The operation is not possible in the current state.")},
    {VFW_E_START_TIME_AFTER_END, N_("The start time lies after the end time.")},
    {VFW_E_INVALID_RECT, N_("The rectangle is not valid.")},
    {VFW_E_TYPE_NOT_ACCEPTED, N_("The media type was not accepted.")},
    {VFW_E_SAMPLE_REJECTED, N_("A sample was refused.")},
    {VFW_E_SAMPLE_REJECTED_EOS, N_("A sample was refused after the end of the stream.")},
    {VFW_E_DUPLICATE_NAME, N_("A filter with this name is already in the graph.")},
    {VFW_S_DUPLICATE_NAME, N_("The filter was added under a changed name, because its name was in use.")},
    {VFW_E_TIMEOUT, N_("The operation timed out.")},
    {VFW_E_INVALID_FILE_FORMAT, N_("The file format is not valid.")},
    {VFW_E_ENUM_OUT_OF_RANGE, N_("The enumeration position is out of range.")},
    {VFW_E_CIRCULAR_GRAPH, N_("The connection would make the filter graph circular.")},
    {VFW_E_NOT_ALLOWED_TO_SAVE, N_("The graph cannot be saved in this state.")},
    {VFW_E_TIME_ALREADY_PASSED, N_("The requested time has passed already.")},
    {VFW_E_ALREADY_CANCELLED, N_("The request was cancelled already.")},
    {VFW_E_CORRUPT_GRAPH_FILE, N_("The saved filter graph is damaged.")},
    {VFW_E_ADVISE_ALREADY_SET, N_("A clock notification is already set.")},
    {VFW_S_STATE_INTERMEDIATE, N_("The state change has not completed yet.")},
    {VFW_E_NO_MODEX_AVAILABLE, N_("The full-screen display mode is not available.")},
    {VFW_E_NO_ADVISE_SET, N_("No clock notification is set.")},
    {VFW_E_NO_FULLSCREEN, N_("Full-screen display is not possible.")},
    {VFW_E_IN_FULLSCREEN_MODE, N_("The operation is not possible in full-screen mode.")},
    {VFW_E_UNKNOWN_FILE_TYPE, N_("The file's media type is not recognised.")},
    {VFW_E_CANNOT_LOAD_SOURCE_FILTER, N_("No source filter can read this file.")},
    {VFW_S_PARTIAL_RENDER, N_("Some streams of the file could not be rendered.")},
    {VFW_E_FILE_TOO_SHORT, N_("The file is shorter than its headers say.")},
    {VFW_E_INVALID_FILE_VERSION, N_("The file's version number is not valid.")},
    {VFW_S_SOME_DATA_IGNORED, N_("The file contained data that was ignored.")},
    {VFW_S_CONNECTIONS_DEFERRED, N_("Some connections were deferred.")},
    {VFW_E_INVALID_CLSID, N_("The class identifier is not valid.")},
    {VFW_E_INVALID_MEDIA_TYPE, N_("The media type is not valid.")},
    {VFW_E_SAMPLE_TIME_NOT_SET, N_("The sample carries no time stamps.")},
    {VFW_S_RESOURCE_NOT_NEEDED, N_("The resource is not needed.")},
    {VFW_E_MEDIA_TIME_NOT_SET, N_("The sample carries no media times.")},
    {VFW_E_NO_TIME_FORMAT_SET, N_("No time format has been set.")},
    {VFW_E_MONO_AUDIO_HW, N_("The audio device supports mono sound only.")},
    {VFW_S_MEDIA_TYPE_IGNORED, N_("The media type was ignored.")},
    {VFW_E_NO_DECOMPRESSOR, N_("No decoder for this stream is installed.")},
    {VFW_E_NO_AUDIO_HARDWARE, N_("No sound device is available.")},
    {VFW_S_VIDEO_NOT_RENDERED, N_("The video stream could not be rendered.")},
    {VFW_S_AUDIO_NOT_RENDERED, N_("The audio stream could not be rendered.")},
    {VFW_E_RPZA, N_("The video compression type is not supported.")},
    {VFW_E_PROCESSOR_NOT_SUITABLE, N_("The processor is not suitable for this decoder.")},
    {VFW_E_UNSUPPORTED_AUDIO, N_("The audio stream's format is not supported.")},
    {VFW_E_UNSUPPORTED_VIDEO, N_("The video stream's format is not supported.")},
    {VFW_E_MPEG_NOT_CONSTRAINED, N_("The MPEG stream is not a constrained stream.")},
    {VFW_E_NOT_IN_GRAPH, N_("The filter is not in the filter graph.")},
    {VFW_S_ESTIMATED, N_("The value is an estimate.")},
    {VFW_E_NO_TIME_FORMAT, N_("The time format is not supported.")},
    {VFW_E_READ_ONLY, N_("The stream is read-only.")},
    {VFW_S_RESERVED, N_("Reserved.")},
    {VFW_E_BUFFER_UNDERFLOW, N_("The buffer holds too little data.")},
    {VFW_E_UNSUPPORTED_STREAM, N_("The stream's format is not supported.")},
    {VFW_E_NO_TRANSPORT, N_("The pins have no common way to pass samples.")},
    {VFW_S_STREAM_OFF, N_("The stream is switched off.")},
    {VFW_S_CANT_CUE, N_("The filter is paused but cannot deliver data.")},
    {VFW_E_BAD_VIDEOCD, N_("The video disc is damaged.")},
    {VFW_S_NO_STOP_TIME, N_("The sample has a start time but no stop time.")},
    {VFW_E_OUT_OF_VIDEO_MEMORY, N_("There is not enough video memory.")},
    {VFW_E_FRAME_STEP_UNSUPPORTED, N_("Stepping frame by frame is not possible with this video renderer.")},
    {VFW_S_NO_MORE_ITEMS, N_("There are no more items.")},

    // The system's own codes.
    {E_MP3_LIBRARY_NOT_LOADED,
     N_("The MP3 library (libmp3lame.so.0) cannot be loaded: audio cannot be compressed to MP3. Install the LAME "
        "library (package libmp3lame0).")},
};

}  // namespace

// Returns a pointer to the table's own text, not a copy: the caller must not free it, and it stays
// valid after the call. The text is never translated here, so callers that want the user's
// language have to translate it themselves, as AMGetErrorTextA does.
const char* error_text_of(HRESULT hr) {
  // A plain linear search, which needs no sorted table, so new rows can go into whichever group
  // they belong to.
  for (const error_entry& e : error_table)
    if (e.code == hr) return e.text;
  // Null is the only sign of an unknown code; S_OK, for one, has no row and ends up here. Both
  // copying functions test for it before they touch the text.
  return nullptr;
}

// max_length counts bytes including the terminating zero, and the result counts bytes too. A
// result of 0 does not prove that the code is unknown: with max_length 1 there is room for the
// zero only, so a known code gives 0 as well.
DWORD AMGetErrorTextA(HRESULT hr, char* buffer, DWORD max_length) {
  // Has to come first: the next line writes one element, and max_length - 1 further down is
  // unsigned, so 0 would wrap round to a huge limit instead of stopping the copy.
  if (!buffer || max_length == 0) return 0;
  // Emptied before the search, so that a code without a text leaves an empty string and not
  // whatever the caller's buffer held before.
  buffer[0] = '\0';
  const char* text = error_text_of(hr);
  // Leaves before translate and strlen, which would otherwise be given the null.
  if (!text) return 0;
  // Shown to the user: in the user's language where the program's texts are.
  if (formats_translated()) text = translate(text);
  // One place is kept back for the zero. "The disk is full." has 17 characters: with max_length 8
  // the length is min(17, 7) = 7 and the buffer gets "The dis"; with max_length 100 all 17 are
  // copied. The length is taken after the translation, whose size may differ from the English
  // text. The explicit size_t is needed because the two arguments have different types.
  const size_t length = std::min<size_t>(std::strlen(text), max_length - 1);
  std::memcpy(buffer, text, length);
  // memcpy left the source's zero out, so it is written here. length is at most max_length - 1,
  // which keeps this index inside the buffer.
  buffer[length] = '\0';
  return static_cast<DWORD>(length);
}

// Follows the same steps as the byte version but without the translation, so the two can give
// different texts for one code. max_length and the result count WCHARs here, not bytes: a caller
// with a 64-byte buffer passes 32.
DWORD AMGetErrorTextW(HRESULT hr, WCHAR* buffer, DWORD max_length) {
  // Guards the same two things as in AMGetErrorTextA: the write to buffer[0] and the unsigned
  // max_length - 1.
  if (!buffer || max_length == 0) return 0;
  buffer[0] = u'\0';
  const char* text = error_text_of(hr);
  if (!text) return 0;
  // The texts are plain ASCII, so each byte is one UTF-16 character.
  const size_t length = std::min<size_t>(std::strlen(text), max_length - 1);
  // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended where
  // char is signed: 0xE9 would become 0xFFE9 instead of 0x00E9. For ASCII the value is the same
  // either way.
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
  buffer[length] = u'\0';
  // The cast loses nothing, since length is below max_length, itself a DWORD.
  return static_cast<DWORD>(length);
}
