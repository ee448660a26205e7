// An engine and the view it draws into.
#pragma once

#include <flutter_windows.h>

#include <memory>
#include <optional>

#include "flutter_engine.h"
#include "flutter_view.h"

namespace flutter {

class FlutterViewController {
 public:
  // Makes the engine, runs it and makes a view of width x height physical pixels. The engine object
  // always exists afterwards; the view is null when the controller could not be made.
  FlutterViewController(int width, int height, const FlutterDesktopEngineProperties& properties);
  FlutterViewController(const FlutterViewController&) = delete;
  FlutterViewController& operator=(const FlutterViewController&) = delete;
  ~FlutterViewController();

  FlutterEngine* engine() { return engine_.get(); }
  FlutterView* view() { return view_.get(); }

  void ForceRedraw();

  // The embedding's result when it handled a message of the top-level window.
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  std::unique_ptr<FlutterEngine> engine_;
  FlutterDesktopViewControllerRef controller_ = nullptr;
  std::unique_ptr<FlutterView> view_;
};

}  // namespace flutter
