// The stand-in Flutter Windows embedding: an engine that runs the compiled application stand-in
// (data/app.so), a messenger between host and application, plugin registrars, and a view that
// shows the frames the application draws.
//
// It is as unkind as a production engine, since the host's promises are proven against it:
// - The application runs on a thread of its own. A message from the host is handed to that thread;
//   the application's answers and its own calls come back to the window's thread as posted tasks.
// - The application listens on a channel only once its own start-up gets there. Until then one
//   message per channel waits here; a newer one drops the older, whose reply comes back empty.
// - Destroying the engine drops what the application has not handled; those replies never come.
// - With KESTRELA_ENGINE_REFUSE_SENDS=1 it refuses every message from the host once the
//   application's first frame is shown, as an engine that has begun to shut down does: the send
//   fails, and its reply is let go without being called (traced as "send_refused").
// Each dropped message shows in the trace as a "dropped" event, without its content.
//
// On the window's thread, tasks are queued on the engine's hidden window and run from the message
// loop, never inside the call that caused them.
#define FLUTTER_WINDOWS_IMPLEMENTATION
#include "flutter_windows.h"

#include <shellscalingapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrela_app.h"
#include "trace.h"

struct FlutterDesktopMessenger {
  FlutterDesktopEngine* engine;
};

struct FlutterDesktopMessageResponseHandle {
  uint64_t reply_id;
};

struct FlutterDesktopPluginRegistrar {
  FlutterDesktopEngine* engine;
  FlutterDesktopOnPluginRegistrarDestroyed on_destroyed = nullptr;
};

struct FlutterDesktopView {
  HWND hwnd = nullptr;
};

struct AppModule {
  HMODULE module = nullptr;
  // Made on the application's thread, read on both.
  std::atomic<void*> app{nullptr};
  KestrelaAppStartFn start = nullptr;
  KestrelaAppStopFn stop = nullptr;
  KestrelaAppReceiveFn receive = nullptr;
  KestrelaAppReplyFn reply = nullptr;
  KestrelaAppFirstFrameFn first_frame = nullptr;
  KestrelaAppDrawFn draw = nullptr;
  KestrelaAppOnCloseFn on_close = nullptr;
  KestrelaAppHostSendingFn host_sending = nullptr;  // optional
};

namespace {

// The application's thread: runs the tasks handed to it one after another, each once it is due.
// Stopping drops what has not run yet; a task that carries a channel is a message to the
// application, and its drop is traced.
class AppThread {
 public:
  struct Task {
    std::function<void()> run;
    std::string message_channel;  // set when the task delivers a message from the host
  };

  AppThread() = default;
  ~AppThread() { Stop(); }
  AppThread(const AppThread&) = delete;
  AppThread& operator=(const AppThread&) = delete;

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  void Post(Task task, DWORD delay_ms = 0) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    queue_.push_back(Queued{GetTickCount64() + delay_ms, next_sequence_++, std::move(task)});
    wake_.notify_one();
  }

  void Stop() {
    std::vector<Queued> dropped;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      dropped.swap(queue_);
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    for (const Queued& queued : dropped) {
      if (!queued.task.message_channel.empty()) {
        trace::Event("dropped", {{"channel", queued.task.message_channel}, {"reason", "engine_destroyed"}});
      }
    }
  }

 private:
  struct Queued {
    ULONGLONG due;
    uint64_t sequence;
    Task task;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      // The earliest due, and among those the first handed over.
      auto next = std::min_element(queue_.begin(), queue_.end(), [](const Queued& a, const Queued& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
      });
      const ULONGLONG now = GetTickCount64();
      if (next->due > now) {
        wake_.wait_for(lock, std::chrono::milliseconds(next->due - now));
        continue;
      }
      Task task = std::move(next->task);
      queue_.erase(next);
      lock.unlock();
      task.run();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Queued> queue_;
  uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct FlutterDesktopEngine {
  std::wstring aot_library_path;
  std::vector<std::string> arguments;

  FlutterDesktopMessenger messenger{this};
  struct Handler {
    FlutterDesktopMessageCallback callback;
    void* user_data;
  };
  std::map<std::string, Handler> handlers;
  std::map<std::string, std::unique_ptr<FlutterDesktopPluginRegistrar>> registrars;
  std::set<FlutterDesktopMessageResponseHandle*> open_responses;

  // Hidden window that runs queued tasks and parks the view until the host adopts it. Tasks come
  // from the window's thread and from the application's.
  HWND task_window = nullptr;
  std::mutex tasks_mutex;
  std::deque<std::function<void()>> tasks;
  // Cleared when the engine is destroyed, possibly by one of its own tasks.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Messages from the host, as the window's thread sees them.
  struct HostReply {
    FlutterDesktopBinaryReply reply = nullptr;
    void* user_data = nullptr;
  };
  struct WaitingMessage {
    std::vector<uint8_t> bytes;
    HostReply reply;
  };
  std::set<std::string> listening;                // channels the application listens on
  std::map<std::string, WaitingMessage> waiting;  // at most one per channel not listened on yet
  std::map<uint64_t, HostReply> host_replies;     // messages the application has been handed
  uint64_t next_host_message_id = 1;

  AppModule app;
  AppThread app_thread;
  KestrelaEngineServices services{};
  FlutterDesktopView* view = nullptr;
  HBITMAP frame = nullptr;
  SIZE frame_size{};
  bool frame_pending = false;
  bool app_asked_for_frame = false;  // the application has asked for a frame at least once
  bool first_frame_shown = false;
  bool refuses_sends_once_shown = false;  // KESTRELA_ENGINE_REFUSE_SENDS=1
  VoidCallback next_frame_callback = nullptr;
  void* next_frame_user_data = nullptr;
};

struct FlutterDesktopViewController {
  FlutterDesktopEngine* engine;
  FlutterDesktopView view;
};

namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr wchar_t kTaskWindowClass[] = L"KestrelaStandInEngine";
constexpr wchar_t kViewWindowClass[] = L"KestrelaStandInView";

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// Relative data paths are taken from the folder of the program file, not the working directory.
std::wstring ResolvePath(const wchar_t* path) {
  if (path == nullptr) return {};
  std::wstring text(path);
  const bool absolute =
      (text.size() > 1 && text[1] == L':') || (!text.empty() && (text[0] == L'\\' || text[0] == L'/'));
  if (absolute) return text;
  std::wstring program(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length == 0) return {};
    if (length < program.size()) {
      program.resize(length);
      break;
    }
    program.resize(program.size() * 2);
  }
  program.resize(program.find_last_of(L"\\/") + 1);
  return program + text;
}

bool Exists(const std::wstring& path, bool directory) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
}

void PostTask(FlutterDesktopEngine* engine, std::function<void()> task) {
  bool first = false;
  {
    const std::lock_guard<std::mutex> lock(engine->tasks_mutex);
    engine->tasks.push_back(std::move(task));
    first = engine->tasks.size() == 1;
  }
  if (first) PostMessageW(engine->task_window, kRunTasks, 0, 0);
}

void RunTasks(FlutterDesktopEngine* engine) {
  // Tasks queued while these run wait for the next turn of the loop.
  std::deque<std::function<void()>> batch;
  {
    const std::lock_guard<std::mutex> lock(engine->tasks_mutex);
    batch.swap(engine->tasks);
  }
  const std::shared_ptr<bool> alive = engine->alive;
  for (auto& task : batch) {
    task();
    if (!*alive) return;
  }
}

void RunOnAppThread(FlutterDesktopEngine* engine, std::function<void()> task, std::string message_channel = {}) {
  engine->app_thread.Post(AppThread::Task{std::move(task), std::move(message_channel)});
}

void Render(FlutterDesktopEngine* engine) {
  engine->frame_pending = false;
  // Nothing is drawn before the application has asked for its first frame, as a production engine
  // has no frame to show before then: a redraw, a resize or a font change does not make one.
  if (engine->view == nullptr || engine->app.app == nullptr || !engine->app_asked_for_frame) return;
  RECT bounds{};
  GetClientRect(engine->view->hwnd, &bounds);
  const int width = bounds.right > 0 ? bounds.right : 1;
  const int height = bounds.bottom > 0 ? bounds.bottom : 1;

  HDC screen = GetDC(nullptr);
  // Each frame is drawn into the same bitmap while the view keeps its size, as a swap chain's
  // buffers are reused: only a resize makes a new one, once the old one is gone.
  if (engine->frame == nullptr || engine->frame_size.cx != width || engine->frame_size.cy != height) {
    if (engine->frame != nullptr) DeleteObject(engine->frame);
    engine->frame = CreateCompatibleBitmap(screen, width, height);
    engine->frame_size = SIZE{width, height};
  }
  HDC dc = CreateCompatibleDC(screen);
  HGDIOBJ previous = SelectObject(dc, engine->frame);
  engine->app.draw(engine->app.app, dc, width, height);
  SelectObject(dc, previous);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);

  InvalidateRect(engine->view->hwnd, nullptr, FALSE);

  if (!engine->first_frame_shown) {
    engine->first_frame_shown = true;
    RunOnAppThread(engine, [engine] { engine->app.first_frame(engine->app.app); });
  }
  if (engine->next_frame_callback != nullptr) {
    VoidCallback callback = engine->next_frame_callback;
    engine->next_frame_callback = nullptr;
    callback(engine->next_frame_user_data);
    // Once the callback has run: a test that sees it finds the window shown.
    trace::Event("frame");
  }
}

void ScheduleFrame(FlutterDesktopEngine* engine) {
  if (engine->frame_pending) return;
  engine->frame_pending = true;
  PostTask(engine, [engine] { Render(engine); });
}

// A message from the host reaches the application's handler, on the application's thread.
void HandToApp(FlutterDesktopEngine* engine, const std::string& channel, std::vector<uint8_t> bytes,
               FlutterDesktopEngine::HostReply reply) {
  const uint64_t id = engine->next_host_message_id++;
  if (reply.reply != nullptr) engine->host_replies[id] = reply;
  RunOnAppThread(
      engine,
      [engine, channel, bytes = std::move(bytes), id] {
        engine->app.receive(engine->app.app, channel.c_str(), bytes.data(), bytes.size(), id);
      },
      channel);
}

void AnswerHost(FlutterDesktopEngine* engine, FlutterDesktopEngine::HostReply reply, std::vector<uint8_t> bytes) {
  if (reply.reply == nullptr) return;
  PostTask(engine, [reply, bytes = std::move(bytes)] {
    reply.reply(bytes.empty() ? nullptr : bytes.data(), bytes.size(), reply.user_data);
  });
}

// From the host, on the window's thread.
void SendToApp(FlutterDesktopEngine* engine, const char* channel, const uint8_t* message, size_t size,
               FlutterDesktopEngine::HostReply reply) {
  if (engine->app.host_sending != nullptr) {
    if (void* app = engine->app.app.load()) engine->app.host_sending(app, channel, message, size);
  }
  const std::string name(channel);
  std::vector<uint8_t> bytes(message, message + (message != nullptr ? size : 0));
  if (engine->listening.count(name) != 0) {
    HandToApp(engine, name, std::move(bytes), reply);
    return;
  }
  auto waiting = engine->waiting.find(name);
  if (waiting != engine->waiting.end()) {
    // One message waits per channel: the older goes, and its sender hears that nobody handled it.
    trace::Event("dropped", {{"channel", name}, {"reason", "buffer_full"}});
    AnswerHost(engine, waiting->second.reply, {});
    waiting->second = FlutterDesktopEngine::WaitingMessage{std::move(bytes), reply};
    return;
  }
  engine->waiting.emplace(name, FlutterDesktopEngine::WaitingMessage{std::move(bytes), reply});
}

// ----- Engine services, called on the application's thread -----

FlutterDesktopEngine* EngineOf(void* context) { return static_cast<FlutterDesktopEngine*>(context); }

// From the application to the host's handler for the channel.
void SendToHostService(void* context, const char* channel, const uint8_t* message, size_t size, uint64_t reply_id) {
  FlutterDesktopEngine* engine = EngineOf(context);
  std::string name(channel != nullptr ? channel : "");
  std::vector<uint8_t> bytes(message, message + size);
  PostTask(engine, [engine, name, bytes, reply_id] {
    auto handler = engine->handlers.find(name);
    if (handler == engine->handlers.end()) {
      // Nobody listens: the application gets an empty answer, as for an unknown method.
      RunOnAppThread(engine, [engine, reply_id] { engine->app.reply(engine->app.app, reply_id, nullptr, 0); });
      return;
    }
    auto* response = new FlutterDesktopMessageResponseHandle{reply_id};
    engine->open_responses.insert(response);
    FlutterDesktopMessage message_record{sizeof(FlutterDesktopMessage), name.c_str(), bytes.data(), bytes.size(),
                                         response};
    handler->second.callback(&engine->messenger, &message_record, handler->second.user_data);
  });
}

void ListenService(void* context, const char* channel) {
  FlutterDesktopEngine* engine = EngineOf(context);
  std::string name(channel != nullptr ? channel : "");
  PostTask(engine, [engine, name] {
    engine->listening.insert(name);
    auto waiting = engine->waiting.find(name);
    if (waiting == engine->waiting.end()) return;
    FlutterDesktopEngine::WaitingMessage message = std::move(waiting->second);
    engine->waiting.erase(waiting);
    HandToApp(engine, name, std::move(message.bytes), message.reply);
  });
}

void RespondService(void* context, uint64_t reply_id, const uint8_t* message, size_t size) {
  FlutterDesktopEngine* engine = EngineOf(context);
  std::vector<uint8_t> bytes(message, message + (message != nullptr ? size : 0));
  PostTask(engine, [engine, reply_id, bytes = std::move(bytes)]() mutable {
    auto pending = engine->host_replies.find(reply_id);
    if (pending == engine->host_replies.end()) return;
    const FlutterDesktopEngine::HostReply reply = pending->second;
    engine->host_replies.erase(pending);
    reply.reply(bytes.empty() ? nullptr : bytes.data(), bytes.size(), reply.user_data);
  });
}

void ScheduleFrameService(void* context) {
  FlutterDesktopEngine* engine = EngineOf(context);
  PostTask(engine, [engine] {
    engine->app_asked_for_frame = true;
    ScheduleFrame(engine);
  });
}

void PostDelayedService(void* context, KestrelaAppTask task, void* task_context, uint32_t delay_ms) {
  EngineOf(context)->app_thread.Post(AppThread::Task{[task, task_context] { task(task_context); }, {}}, delay_ms);
}

LRESULT CALLBACK TaskWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTasks) {
    auto* engine = reinterpret_cast<FlutterDesktopEngine*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (engine != nullptr) RunTasks(engine);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK ViewWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* engine = reinterpret_cast<FlutterDesktopEngine*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      if (engine != nullptr && engine->frame != nullptr) {
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ previous = SelectObject(source, engine->frame);
        BITMAP info{};
        GetObjectW(engine->frame, sizeof(info), &info);
        BitBlt(dc, 0, 0, info.bmWidth, info.bmHeight, source, 0, 0, SRCCOPY);
        SelectObject(source, previous);
        DeleteDC(source);
      }
      EndPaint(window, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
      if (engine != nullptr) ScheduleFrame(engine);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void RegisterWindowClasses() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  WNDCLASSW task_class{};
  task_class.lpfnWndProc = TaskWindowProc;
  task_class.hInstance = ThisModule();
  task_class.lpszClassName = kTaskWindowClass;
  RegisterClassW(&task_class);
  WNDCLASSW view_class{};
  view_class.lpfnWndProc = ViewWindowProc;
  view_class.hInstance = ThisModule();
  view_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  view_class.lpszClassName = kViewWindowClass;
  RegisterClassW(&view_class);
}

template <typename Function>
void Lookup(HMODULE module, const char* name, Function* function) {
  // Through a generic function pointer: GetProcAddress's own type says nothing of the real one.
  *function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

bool LoadApp(FlutterDesktopEngine* engine) {
  AppModule& app = engine->app;
  app.module = LoadLibraryW(engine->aot_library_path.c_str());
  if (app.module == nullptr) return false;
  Lookup(app.module, "KestrelaAppStart", &app.start);
  Lookup(app.module, "KestrelaAppStop", &app.stop);
  Lookup(app.module, "KestrelaAppReceive", &app.receive);
  Lookup(app.module, "KestrelaAppReply", &app.reply);
  Lookup(app.module, "KestrelaAppFirstFrame", &app.first_frame);
  Lookup(app.module, "KestrelaAppDraw", &app.draw);
  Lookup(app.module, "KestrelaAppOnClose", &app.on_close);
  Lookup(app.module, "KestrelaAppHostSending", &app.host_sending);
  if (!app.start || !app.stop || !app.receive || !app.reply || !app.first_frame || !app.draw || !app.on_close) {
    FreeLibrary(app.module);
    app.module = nullptr;
    return false;
  }
  return true;
}

void StartApp(FlutterDesktopEngine* engine) {
  engine->services = KestrelaEngineServices{engine,         SendToHostService,    ListenService,
                                            RespondService, ScheduleFrameService, PostDelayedService};
  engine->app_thread.Start();
  RunOnAppThread(engine, [engine] {
    std::vector<const char*> argv;
    for (const std::string& argument : engine->arguments) argv.push_back(argument.c_str());
    engine->app.app = engine->app.start(&engine->services, static_cast<int>(argv.size()), argv.data());
    // A frame asked for while the application was starting may have found no application yet and
    // drawn nothing: it is drawn now, as a production engine never drops a frame asked for.
    PostTask(engine, [engine] {
      if (engine->app_asked_for_frame) ScheduleFrame(engine);
    });
  });
}

}  // namespace

// ----- Engine -----

FlutterDesktopEngineRef FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* properties) {
  if (properties == nullptr) return nullptr;
  const std::wstring assets = ResolvePath(properties->assets_path);
  const std::wstring icu = ResolvePath(properties->icu_data_path);
  const std::wstring aot = ResolvePath(properties->aot_library_path);
  if (!Exists(assets, true) || !Exists(icu, false) || !Exists(aot, false)) return nullptr;

  auto engine = std::make_unique<FlutterDesktopEngine>();
  engine->aot_library_path = aot;
  wchar_t refuse[8];
  const DWORD refuse_length = GetEnvironmentVariableW(L"KESTRELA_ENGINE_REFUSE_SENDS", refuse, ARRAYSIZE(refuse));
  engine->refuses_sends_once_shown = refuse_length == 1 && refuse[0] == L'1';
  for (int i = 0; i < properties->dart_entrypoint_argc; ++i) {
    const char* argument = properties->dart_entrypoint_argv[i];
    engine->arguments.emplace_back(argument != nullptr ? argument : "");
  }
  if (!LoadApp(engine.get())) return nullptr;

  RegisterWindowClasses();
  engine->task_window = CreateWindowExW(WS_EX_TOOLWINDOW, kTaskWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                        ThisModule(), nullptr);
  if (engine->task_window == nullptr) {
    FreeLibrary(engine->app.module);
    return nullptr;
  }
  SetWindowLongPtrW(engine->task_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(engine.get()));
  return engine.release();
}

bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return false;
  *engine->alive = false;
  // What the application has not handled is dropped, and its replies never come.
  engine->app_thread.Stop();
  for (const auto& [channel, message] : engine->waiting) {
    trace::Event("dropped", {{"channel", channel}, {"reason", "engine_destroyed"}});
  }
  if (engine->app.app != nullptr) engine->app.stop(engine->app.app);
  for (auto& [name, registrar] : engine->registrars) {
    if (registrar->on_destroyed != nullptr) registrar->on_destroyed(registrar.get());
  }
  for (FlutterDesktopMessageResponseHandle* response : engine->open_responses) delete response;
  if (engine->view != nullptr) DestroyWindow(engine->view->hwnd);
  DestroyWindow(engine->task_window);
  if (engine->frame != nullptr) DeleteObject(engine->frame);
  FreeLibrary(engine->app.module);
  delete engine;
  trace::Event("engine_destroyed");
  return true;
}

FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine) {
  return engine != nullptr ? &engine->messenger : nullptr;
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                                                        const char* plugin_name) {
  if (engine == nullptr || plugin_name == nullptr) return nullptr;
  auto& registrar = engine->registrars[plugin_name];
  if (!registrar) registrar.reset(new FlutterDesktopPluginRegistrar{engine});
  char handle[32];
  std::snprintf(handle, sizeof(handle), "%p", static_cast<void*>(registrar.get()));
  trace::Event("registrar", {{"name", plugin_name}, {"handle", handle}});
  return registrar.get();
}

void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine, VoidCallback callback, void* user_data) {
  if (engine == nullptr) return;
  engine->next_frame_callback = callback;
  engine->next_frame_user_data = user_data;
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return;
  trace::Event("fonts_reloaded");
  ScheduleFrame(engine);
}

// ----- View controller and view -----

FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                   FlutterDesktopEngineRef engine) {
  if (engine == nullptr || engine->view != nullptr) return nullptr;
  auto controller = std::make_unique<FlutterDesktopViewController>();
  controller->engine = engine;
  controller->view.hwnd = CreateWindowExW(0, kViewWindowClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                                          engine->task_window, nullptr, ThisModule(), nullptr);
  if (controller->view.hwnd == nullptr) {
    FlutterDesktopEngineDestroy(engine);
    return nullptr;
  }
  SetWindowLongPtrW(controller->view.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(engine));
  engine->view = &controller->view;
  StartApp(engine);
  return controller.release();
}

void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller) {
  if (controller == nullptr) return;
  FlutterDesktopEngineDestroy(controller->engine);
  delete controller;
}

FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(FlutterDesktopViewControllerRef controller) {
  return controller != nullptr ? controller->engine : nullptr;
}

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller) {
  return controller != nullptr ? &controller->view : nullptr;
}

void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller) {
  if (controller != nullptr) ScheduleFrame(controller->engine);
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller, HWND window,
                                                          UINT message, WPARAM, LPARAM, LRESULT* result) {
  if (controller == nullptr || message != WM_CLOSE) return false;
  // The application decides whether closing ends the program, and may keep the window for a while;
  // otherwise the close itself is the window's.
  FlutterDesktopEngine* engine = controller->engine;
  if (engine->app.app == nullptr) return false;
  int exit_code = 0;
  uint32_t hold_ms = 0;
  switch (engine->app.on_close(engine->app.app, &exit_code, &hold_ms)) {
    case kKestrelaCloseAndQuit:
      trace::Event("quit", {{"code", exit_code}});
      PostQuitMessage(exit_code);
      return false;
    case kKestrelaClose:
      return false;
    case kKestrelaCloseHold:
      trace::Event("close_held", {{"ms", static_cast<long long>(hold_ms)}});
      // The application's answer comes from its thread, behind what it is doing; it then has the
      // window destroyed on the window's thread. An engine destroyed first drops it.
      engine->app_thread.Post(AppThread::Task{[engine, window] {
                                                PostTask(engine, [window] {
                                                  trace::Event("close_carried_out");
                                                  DestroyWindow(window);
                                                });
                                              },
                                              {}},
                              hold_ms);
      *result = 0;
      return true;
  }
  return false;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view != nullptr ? view->hwnd : nullptr; }

// ----- Process helpers -----

UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor) {
  // Tests pick the DPI; Wine's single virtual monitor is always 96.
  wchar_t forced[16];
  const DWORD length = GetEnvironmentVariableW(L"KESTRELA_TEST_DPI", forced, ARRAYSIZE(forced));
  if (length > 0 && length < ARRAYSIZE(forced)) {
    const long dpi = wcstol(forced, nullptr, 10);
    if (dpi > 0) return static_cast<UINT>(dpi);
  }
  UINT dpi_x = 96;
  UINT dpi_y = 96;
  if (monitor == nullptr || FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) return 96;
  return dpi_x;
}

void FlutterDesktopResyncOutputStreams(void) {
  // The stand-in writes through the C runtime's stdout and stderr, which the caller re-opened.
  fflush(stdout);
  fflush(stderr);
}

// ----- Messenger -----

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel, const uint8_t* message,
                                 size_t message_size) {
  return FlutterDesktopMessengerSendWithReply(messenger, channel, message, message_size, nullptr, nullptr);
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* message, size_t message_size, FlutterDesktopBinaryReply reply,
                                          void* user_data) {
  if (messenger == nullptr || channel == nullptr) return false;
  if (messenger->engine->refuses_sends_once_shown && messenger->engine->first_frame_shown) {
    trace::Event("send_refused", {{"channel", channel}});
    return false;
  }
  SendToApp(messenger->engine, channel, message, message_size, FlutterDesktopEngine::HostReply{reply, user_data});
  return true;
}

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                         const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
                                         size_t data_length) {
  if (messenger == nullptr || handle == nullptr) return;
  FlutterDesktopEngine* engine = messenger->engine;
  auto* response = const_cast<FlutterDesktopMessageResponseHandle*>(handle);
  if (engine->open_responses.erase(response) == 0) return;  // unknown, or answered already
  const uint64_t reply_id = response->reply_id;
  delete response;
  std::vector<uint8_t> bytes(data, data + (data != nullptr ? data_length : 0));
  RunOnAppThread(
      engine, [engine, reply_id, bytes] { engine->app.reply(engine->app.app, reply_id, bytes.data(), bytes.size()); });
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  if (messenger == nullptr || channel == nullptr) return;
  if (callback == nullptr) {
    messenger->engine->handlers.erase(channel);
    return;
  }
  trace::Event("handler", {{"channel", channel}});
  messenger->engine->handlers[channel] = {callback, user_data};
}

// ----- Plugin registrar -----

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(FlutterDesktopPluginRegistrarRef registrar) {
  return registrar != nullptr ? &registrar->engine->messenger : nullptr;
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(FlutterDesktopPluginRegistrarRef registrar,
                                                        FlutterDesktopOnPluginRegistrarDestroyed callback) {
  if (registrar != nullptr) registrar->on_destroyed = callback;
}
