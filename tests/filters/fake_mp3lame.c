/* A stand-in for the MP3 library whose encoding calls fail, so that tests
   can see what the encoder does with the library's error results.  It has
   every entry point the encoder looks up. */
static int record;

void* lame_init(void) { return &record; }
int lame_init_params(void* r) { return 0; }
int lame_encode_buffer(void* r, const short* left, const short* right, int frames, unsigned char* mp3, int size) {
  return -1;
}
int lame_encode_buffer_interleaved(void* r, short* pcm, int frames, unsigned char* mp3, int size) { return -1; }
int lame_encode_flush(void* r, unsigned char* mp3, int size) { return -3; }
int lame_close(void* r) { return 0; }
#define SETTER(name) \
  int name(void* r, int v) { return 0; }
SETTER(lame_set_num_channels)
SETTER(lame_set_in_samplerate)
SETTER(lame_set_out_samplerate)
SETTER(lame_set_brate)
SETTER(lame_set_mode)
SETTER(lame_set_quality)
SETTER(lame_set_error_protection)
SETTER(lame_set_original)
SETTER(lame_set_extension)
SETTER(lame_set_copyright)
SETTER(lame_set_VBR)
SETTER(lame_set_VBR_q)
SETTER(lame_set_VBR_min_bitrate_kbps)
SETTER(lame_set_VBR_max_bitrate_kbps)
SETTER(lame_set_VBR_hard_min)
SETTER(lame_set_bWriteVbrTag)
