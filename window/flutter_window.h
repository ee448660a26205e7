// The top-level window whose content is the application's view.
#pragma once

#include <flutter/flutter_view_controller.h>

#include <functional>
#include <memory>
#include <utility>

#include "window/project_description.h"
#include "window/win32_window.h"

class FlutterWindow : public Win32Window {
 public:
  explicit FlutterWindow(const ProjectDescription& project);
  // Tears the window down (Teardown) while this class's part is still there, so that the engine
  // and view end the one way they always do, inside the window's WM_DESTROY.
  ~FlutterWindow() override;

  // The engine and view, while the window has them: null before Open and after teardown.
  flutter::FlutterViewController* ViewController() const { return view_controller_.get(); }

  // Called once, on the window's thread, right after the window is shown with the engine's first
  // frame: for what the start leaves until then. Set before Open.
  void SetFirstFrameHandler(std::function<void()> handler) { first_frame_handler_ = std::move(handler); }

 protected:
  // Starts the engine and view, registers the plugins, embeds the view and shows the window with the
  // first frame. False when the engine or its view could not be made.
  bool AfterOpen() override;
  // The embedding sees every message first.
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  // Ends the engine and view.
  void BeforeTeardown() override;

 private:
  void ReleaseViewController();

  ProjectDescription project_;
  std::unique_ptr<flutter::FlutterViewController> view_controller_;
  std::function<void()> first_frame_handler_;
};
