// How the stand-in embedding runs the compiled application (data/app.so): the functions the
// application exports, and the engine services it is given in return. Both sides are stand-ins;
// the host never sees this interface.
#ifndef KESTRELA_APP_H_
#define KESTRELA_APP_H_

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  void* engine;
  // Sends a platform message to the host's handler for the channel. The answer comes back through
  // KestrelaAppReply with the same reply_id, on a later turn of the message loop; an empty answer
  // means nobody handled it.
  void (*send)(void* engine, const char* channel, const uint8_t* message, size_t size, uint64_t reply_id);
  // Asks for a new frame: KestrelaAppDraw runs on a later turn of the message loop.
  void (*schedule_frame)(void* engine);
} KestrelaEngineServices;

// The application's exports, looked up by the engine when it starts the application.
typedef void* (*KestrelaAppStartFn)(const KestrelaEngineServices* services, int argc, const char* const* argv);
typedef void (*KestrelaAppStopFn)(void* app);
// A message from the host on a channel (no answer is expected).
typedef void (*KestrelaAppReceiveFn)(void* app, const char* channel, const uint8_t* message, size_t size);
typedef void (*KestrelaAppReplyFn)(void* app, uint64_t reply_id, const uint8_t* reply, size_t size);
typedef void (*KestrelaAppDrawFn)(void* app, HDC dc, int width, int height);
// The user asked to close the window: true when the application wants the loop to end, with the
// exit code to post.
typedef bool (*KestrelaAppOnCloseFn)(void* app, int* exit_code);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // KESTRELA_APP_H_
