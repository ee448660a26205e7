// How the stand-in embedding runs the compiled application (data/app.so): the functions the
// application exports, and the engine services it is given in return. Both sides are stand-ins;
// the host never sees this interface.
//
// As in a production engine, the application runs on a thread of its own (the application's
// thread): KestrelaAppStart, KestrelaAppReceive, KestrelaAppReply and KestrelaAppFirstFrame are
// called there, and the services may be called from there only. KestrelaAppDraw and
// KestrelaAppOnClose are called on the window's thread, and KestrelaAppStop there too, once the
// application's thread has ended.
#ifndef KESTRELA_APP_H_
#define KESTRELA_APP_H_

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*KestrelaAppTask)(void* context);

typedef struct {
  void* engine;
  // Sends a platform message to the host's handler for the channel. The answer comes back through
  // KestrelaAppReply with the same reply_id, on a later turn of the application's thread; an empty
  // answer means nobody handled it.
  void (*send)(void* engine, const char* channel, const uint8_t* message, size_t size, uint64_t reply_id);
  // From now on, messages from the host on the channel reach KestrelaAppReceive. Until then they
  // wait in the engine, one per channel.
  void (*listen)(void* engine, const char* channel);
  // Answers a message the host sent (the reply_id KestrelaAppReceive was given); empty: not handled.
  void (*respond)(void* engine, uint64_t reply_id, const uint8_t* message, size_t size);
  // Asks for a new frame: KestrelaAppDraw runs on a later turn of the window's message loop.
  void (*schedule_frame)(void* engine);
  // Runs the task on the application's thread once the delay has passed (unless the engine ends first).
  void (*post_delayed)(void* engine, KestrelaAppTask task, void* context, uint32_t delay_ms);
} KestrelaEngineServices;

// The application's exports, looked up by the engine when it starts the application.
typedef void* (*KestrelaAppStartFn)(const KestrelaEngineServices* services, int argc, const char* const* argv);
typedef void (*KestrelaAppStopFn)(void* app);
// A message from the host on a channel the application listens on; answered with respond().
typedef void (*KestrelaAppReceiveFn)(void* app, const char* channel, const uint8_t* message, size_t size,
                                     uint64_t reply_id);
typedef void (*KestrelaAppReplyFn)(void* app, uint64_t reply_id, const uint8_t* reply, size_t size);
// The engine has shown the application's first frame.
typedef void (*KestrelaAppFirstFrameFn)(void* app);
typedef void (*KestrelaAppDrawFn)(void* app, HDC dc, int width, int height);
// What the application makes of a request to close the window.
typedef enum {
  kKestrelaCloseAndQuit,  // the window closes, and the application posts the quit message (exit_code)
  kKestrelaClose,         // the window closes; no quit message
  kKestrelaCloseHold,     // the window stays: the application asks the user ("quit?"), and closes the
                          // window itself hold_ms later, from its own thread
} KestrelaCloseAction;
// Called on the window's thread.
typedef KestrelaCloseAction (*KestrelaAppOnCloseFn)(void* app, int* exit_code, uint32_t* hold_ms);
// Optional: the host is sending the application a message, on the window's thread, before the
// engine hands it over (the tests' way to crash while the host is handling a hand-off).
typedef void (*KestrelaAppHostSendingFn)(void* app, const char* channel, const uint8_t* message, size_t size);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // KESTRELA_APP_H_
