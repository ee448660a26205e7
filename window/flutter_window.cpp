#include "window/flutter_window.h"

#include <utility>
#include <vector>

#include "plugins/app_plugins.h"

FlutterWindow::FlutterWindow(const ProjectDescription& project) : project_(project) {}

bool FlutterWindow::AfterOpen() {
  if (!Win32Window::AfterOpen()) return false;

  const RECT frame = ClientBounds();
  // The engine copies what it keeps: these pointers need only last for the creation.
  std::vector<const char*> arguments;
  arguments.reserve(project_.entry_point_arguments.size());
  for (const std::string& argument : project_.entry_point_arguments) arguments.push_back(argument.c_str());
  FlutterDesktopEngineProperties properties{};
  properties.assets_path = project_.asset_directory.c_str();
  properties.icu_data_path = project_.icu_data_file.c_str();
  properties.aot_library_path = project_.aot_library_file.c_str();
  properties.dart_entrypoint = project_.entry_point_name.c_str();
  properties.dart_entrypoint_argc = static_cast<int>(arguments.size());
  properties.dart_entrypoint_argv = arguments.empty() ? nullptr : arguments.data();
  properties.engine_option_1 = project_.engine_option_1;
  properties.engine_option_2 = project_.engine_option_2;
  view_controller_ =
      std::make_unique<flutter::FlutterViewController>(frame.right - frame.left, frame.bottom - frame.top, properties);
  if (view_controller_->engine() == nullptr || view_controller_->view() == nullptr) return false;

  flutter::FlutterEngine* engine = view_controller_->engine();
  RegisterAppPlugins(engine);
  EmbedContent(view_controller_->view()->GetNativeWindow());
  // Hidden until the application has something to show.
  engine->SetNextFrameCallback([this]() {
    Show();
    if (first_frame_handler_) std::exchange(first_frame_handler_, nullptr)();
  });
  view_controller_->ForceRedraw();
  return true;
}

LRESULT FlutterWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (view_controller_) {
    if (const std::optional<LRESULT> result =
            view_controller_->HandleTopLevelWindowProc(window, message, wparam, lparam)) {
      return *result;
    }
  }
  if (message == WM_FONTCHANGE && view_controller_) view_controller_->engine()->ReloadSystemFonts();
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

FlutterWindow::~FlutterWindow() { Teardown(); }

void FlutterWindow::BeforeTeardown() {
  // The engine and its view go first, while the base window has yet to begin its own teardown
  // step.
  ReleaseViewController();
  Win32Window::BeforeTeardown();
}

void FlutterWindow::ReleaseViewController() {
  // The field is cleared before the engine goes: destroying the view notifies this window, and
  // the messages sent while it ends must see no controller.
  std::unique_ptr<flutter::FlutterViewController> controller = std::move(view_controller_);
  controller.reset();
}
