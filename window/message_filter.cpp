#include "window/message_filter.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "diagnostics/win32_handles.h"

namespace {

struct StandingFilter {
  MessageFilter* filter = nullptr;
  bool removed = false;  // taken away while a message was going through; erased once none is
};

// A window with filters in front of it. Used on the window's thread only.
struct FilteredWindow {
  HWND window = nullptr;
  WNDPROC own_procedure = nullptr;
  std::vector<StandingFilter> filters;  // the one added last, last
  int messages_under_way = 0;           // nested: a filter's work may send the window messages
  bool destroyed = false;               // its WM_NCDESTROY has come
};

// Every filtered window of the process. Each thread finds and changes only its own windows' entries;
// the list is shared between threads, so guarded. An entry stays where it is in memory until erased.
struct FilteredWindows {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<std::unique_ptr<FilteredWindow>> windows;
};

FilteredWindows& AllFiltered() {
  // Never destroyed: a window may still get a message while the process ends.
  static FilteredWindows* const all = new FilteredWindows;
  return *all;
}

FilteredWindow* Find(HWND window) {
  FilteredWindows& all = AllFiltered();
  const ExclusiveLockGuard guard = LockExclusive(all.lock);
  for (const std::unique_ptr<FilteredWindow>& filtered : all.windows) {
    if (filtered->window == window) return filtered.get();
  }
  return nullptr;
}

void Forget(const FilteredWindow& filtered) {
  FilteredWindows& all = AllFiltered();
  const ExclusiveLockGuard guard = LockExclusive(all.lock);
  all.windows.erase(
      std::remove_if(all.windows.begin(), all.windows.end(),
                     [&](const std::unique_ptr<FilteredWindow>& entry) { return entry.get() == &filtered; }),
      all.windows.end());
}

LRESULT CALLBACK FilteredWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Once no message is going through: removed filters are erased, a destroyed window is forgotten,
// and one left with no filter gets its own procedure back and is forgotten. A procedure put in
// front of ours since cannot be taken away, so such a window keeps ours, with no filter in it.
void Tidy(FilteredWindow& filtered) {
  if (filtered.messages_under_way > 0) return;
  auto& filters = filtered.filters;
  filters.erase(
      std::remove_if(filters.begin(), filters.end(), [](const StandingFilter& standing) { return standing.removed; }),
      filters.end());
  if (filtered.destroyed) {
    Forget(filtered);
    return;
  }
  if (!filters.empty()) return;
  if (GetWindowLongPtrW(filtered.window, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&FilteredWindowProc)) {
    SetWindowLongPtrW(filtered.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(filtered.own_procedure));
    Forget(filtered);
  }
}

// Hands the message to the first filter still standing before position `end`, or else to the
// window's own procedure.
LRESULT HandOn(FilteredWindow& filtered, size_t end, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND window = filtered.window;
  ++filtered.messages_under_way;
  LRESULT result = 0;
  size_t position = end;
  while (position > 0 && filtered.filters[position - 1].removed) --position;
  if (position > 0) {
    result = filtered.filters[position - 1].filter->FilterMessage(window, message, wparam, lparam);
  } else {
    result = CallWindowProcW(filtered.own_procedure, window, message, wparam, lparam);
  }
  --filtered.messages_under_way;
  if (message == WM_NCDESTROY) filtered.destroyed = true;
  Tidy(filtered);
  return result;
}

LRESULT CALLBACK FilteredWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  FilteredWindow* filtered = Find(window);
  if (filtered == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return HandOn(*filtered, filtered->filters.size(), message, wparam, lparam);
}

}  // namespace

bool AddMessageFilter(HWND window, MessageFilter& filter) {
  const DWORD thread = GetWindowThreadProcessId(window, nullptr);  // sets the error of a window not there
  if (thread != GetCurrentThreadId()) {
    if (thread != 0) SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (FilteredWindow* filtered = Find(window)) {
    // A filter stands once: added again it keeps its place (and stands again if it was being taken
    // away), so that passing a message on from it can never come back to it.
    for (StandingFilter& standing : filtered->filters) {
      if (standing.filter != &filter) continue;
      standing.removed = false;
      return true;
    }
    filtered->filters.push_back(StandingFilter{&filter});
    return true;
  }
  const LONG_PTR own = GetWindowLongPtrW(window, GWLP_WNDPROC);
  if (own == 0) return false;
  auto added = std::make_unique<FilteredWindow>();
  added->window = window;
  added->own_procedure = reinterpret_cast<WNDPROC>(own);
  added->filters.push_back(StandingFilter{&filter});
  const FilteredWindow& filtered = *added;
  {
    FilteredWindows& all = AllFiltered();
    const ExclusiveLockGuard guard = LockExclusive(all.lock);
    all.windows.push_back(std::move(added));
  }
  // Listed before the procedure is ours: a message it is sent at once finds its filters.
  if (SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FilteredWindowProc)) == 0) {
    Forget(filtered);
    return false;
  }
  return true;
}

void RemoveMessageFilter(HWND window, const MessageFilter& filter) {
  FilteredWindow* filtered = Find(window);
  if (filtered == nullptr) return;
  for (StandingFilter& standing : filtered->filters) {
    if (standing.filter == &filter) standing.removed = true;
  }
  Tidy(*filtered);
}

LRESULT PassOnMessage(HWND window, const MessageFilter& filter, UINT message, WPARAM wparam, LPARAM lparam) {
  FilteredWindow* filtered = Find(window);
  if (filtered == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  const auto& filters = filtered->filters;
  const auto standing = std::find_if(filters.rbegin(), filters.rend(),
                                     [&](const StandingFilter& entry) { return entry.filter == &filter; });
  // A filter that is not there passes on to the window's own procedure.
  const size_t end = standing == filters.rend() ? 0 : static_cast<size_t>(filters.rend() - standing) - 1;
  return HandOn(*filtered, end, message, wparam, lparam);
}
