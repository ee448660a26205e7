/*
 * Turns a window's place on the screen into a fixed-size registry record and, at a later start,
 * back into a rectangle that fits the monitors present then. When saving, CurrentWindowPlacement
 * reads the normal rectangle, PlacementOnMonitor makes it logical and relative to its monitor, and
 * SaveWindowPlacement writes the serialised bytes. When opening, LoadWindowPlacement parses and
 * range-checks the bytes, and PlaceOnMonitors fits the result to the list from CurrentMonitors.
 * The steps share no state but the registry value, and an empty optional from the loading steps
 * leaves Win32Window::Open with the origin and size it was given.
 */
#include "window/window_placement.h"

#include <flutter_windows.h>

#include <algorithm>
#include <cmath>

#include "diagnostics/win32_handles.h"

namespace {

// What a stored value may hold. Anything beyond is not a window a user left: a corrupt or foreign
// value, which gives the default placement instead.
constexpr uint32_t kMinDpi = 48;
constexpr uint32_t kMaxDpi = 960;
constexpr int32_t kMaxLogicalExtent = 32767;
// Also keeps the sums in PlaceOnMonitors within 32 bits: at 960 DPI an offset of 1048576 becomes
// 10485760, and adding a monitor edge and a window extent stays far below the limit.
constexpr int32_t kMaxCoordinate = 1 << 20;
constexpr uint32_t kMaximizedFlag = 1;

// The strip at the top of the window that must lie in a work area for the user to reach it: the
// title bar's height, and enough of its width to take hold of.
constexpr int32_t kTitleBarLogicalHeight = 32;
constexpr int32_t kGripLogicalWidth = 100;

// Rounds to the nearest pixel, halves away from zero. With ToLogical a size may shift once and
// then holds: at 144 DPI, 151 physical gives 101 logical, which gives 152, and 152 gives 101
// again.
int32_t ToPhysical(int32_t logical, uint32_t dpi) {
  return static_cast<int32_t>(std::lround(static_cast<double>(logical) * dpi / 96.0));
}

int32_t ToLogical(int32_t physical, uint32_t dpi) {
  return static_cast<int32_t>(std::lround(static_cast<double>(physical) * 96.0 / dpi));
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
// GetUint32 must mirror this.
void PutUint32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// The caller vouches for four readable bytes. Each byte is widened before its shift, since a top
// byte of 128 or more would overflow a signed int.
uint32_t GetUint32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// The left and top checks come first, so that adding 1 to them cannot overflow. Starting the next
// range there also refuses an empty or inverted monitor.
bool ValidMonitor(const RECT& monitor) {
  return InRange(monitor.left, -kMaxCoordinate, kMaxCoordinate) &&
         InRange(monitor.top, -kMaxCoordinate, kMaxCoordinate) &&
         InRange(monitor.right, monitor.left + 1, kMaxCoordinate) &&
         InRange(monitor.bottom, monitor.top + 1, kMaxCoordinate);
}

// Length shared by two intervals, 0 when they merely touch: 0..100 and 100..200 give 0. The
// subtraction is done in 64 bits, and so is the product of two such lengths in Nearest.
int64_t Overlap(LONG first_low, LONG first_high, LONG second_low, LONG second_high) {
  return std::max<int64_t>(0,
                           static_cast<int64_t>(std::min(first_high, second_high)) - std::max(first_low, second_low));
}

// The monitor with the largest share of the rectangle or, when none has any, the closest one.
const MonitorArea& Nearest(const RECT& rect, const std::vector<MonitorArea>& monitors) {
  // The list must not be empty; PlaceOnMonitors returns before this when it is.
  const MonitorArea* best = &monitors.front();
  // Below any real area, so the first monitor is taken even when it shares nothing with the
  // rectangle.
  int64_t best_area = -1;
  int64_t best_distance = INT64_MAX;
  for (const MonitorArea& candidate : monitors) {
    const RECT& m = candidate.monitor;
    const int64_t area =
        Overlap(rect.left, rect.right, m.left, m.right) * Overlap(rect.top, rect.bottom, m.top, m.bottom);
    // The gap between the two along one axis, 0 where they overlap on it. A rectangle starting at
    // x = 2000 is 80 away from a monitor ending at 1920.
    const int64_t dx =
        std::max<int64_t>({0, static_cast<int64_t>(m.left) - rect.right, static_cast<int64_t>(rect.left) - m.right});
    const int64_t dy =
        std::max<int64_t>({0, static_cast<int64_t>(m.top) - rect.bottom, static_cast<int64_t>(rect.top) - m.bottom});
    const int64_t distance = dx * dx + dy * dy;
    // Distance counts just while no monitor has shown an overlap. On a tie the monitor listed
    // earlier stays.
    if (area > best_area || (area == 0 && best_area == 0 && distance < best_distance)) {
      best = &candidate;
      best_area = area;
      best_distance = distance;
    }
  }
  return *best;
}

bool TitleBarReachable(const RECT& rect, const MonitorArea& monitor) {
  const RECT& work = monitor.work;
  const int32_t title_bar = ToPhysical(kTitleBarLogicalHeight, monitor.dpi);
  // A window narrower than the grip must have its whole width in the work area, as it could not
  // meet the full demand. At 144 DPI the grip is 150 pixels and the title bar 48.
  const int64_t grip =
      std::min<int64_t>(static_cast<int64_t>(rect.right) - rect.left, ToPhysical(kGripLogicalWidth, monitor.dpi));
  return rect.top >= work.top && static_cast<int64_t>(rect.top) + title_bar <= work.bottom &&
         Overlap(rect.left, rect.right, work.left, work.right) >= grip;
}

// Moves the rectangle, shrunk to the work area where it is larger, wholly into it.
RECT ClampInto(const RECT& rect, const RECT& work) {
  // The size is cut first because std::clamp needs its low bound no higher than its high one. With
  // a work area of 0..1920, a window at 1800..2600 keeps its width of 800 and moves to 1120..1920.
  const LONG width = std::min(rect.right - rect.left, work.right - work.left);
  const LONG height = std::min(rect.bottom - rect.top, work.bottom - work.top);
  const LONG left = std::clamp(rect.left, work.left, work.right - width);
  const LONG top = std::clamp(rect.top, work.top, work.bottom - height);
  return RECT{left, top, left + width, top + height};
}

BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM monitors) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  // A monitor whose details cannot be read is left out, and the enumeration goes on to the next.
  if (GetMonitorInfoW(monitor, &info)) {
    reinterpret_cast<std::vector<MonitorArea>*>(monitors)->push_back(
        MonitorArea{info.rcMonitor, info.rcWork, FlutterDesktopGetDpiForMonitor(monitor)});
  }
  return TRUE;
}

}  // namespace

// Eleven 32-bit fields, 44 bytes: version at 0, place and size from 4, monitor from 20, DPI at 36,
// flags at 40. ParseWindowPlacement reads by these offsets, so a change of layout must be made in
// both.
std::vector<uint8_t> SerializeWindowPlacement(const WindowPlacement& placement) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kWindowPlacementRecordBytes);
  PutUint32(bytes, kWindowPlacementVersion);
  for (const int32_t value : {placement.x, placement.y, placement.width, placement.height}) {
    PutUint32(bytes, static_cast<uint32_t>(value));
  }
  for (const LONG value :
       {placement.monitor.left, placement.monitor.top, placement.monitor.right, placement.monitor.bottom}) {
    PutUint32(bytes, static_cast<uint32_t>(value));
  }
  PutUint32(bytes, placement.dpi);
  PutUint32(bytes, placement.maximized ? kMaximizedFlag : 0);
  return bytes;
}

std::optional<WindowPlacement> ParseWindowPlacement(const uint8_t* data, size_t size) {
  // The exact size is settled before any byte is read, which is what keeps the fixed offsets below
  // inside the data.
  if (data == nullptr || size != kWindowPlacementRecordBytes) return std::nullopt;
  if (GetUint32(data) != kWindowPlacementVersion) return std::nullopt;
  int32_t fields[8];
  for (size_t i = 0; i < 8; ++i) fields[i] = static_cast<int32_t>(GetUint32(data + 4 + 4 * i));
  const uint32_t dpi = GetUint32(data + 36);
  const uint32_t flags = GetUint32(data + 40);

  WindowPlacement placement;
  placement.x = fields[0];
  placement.y = fields[1];
  placement.width = fields[2];
  placement.height = fields[3];
  placement.monitor = RECT{fields[4], fields[5], fields[6], fields[7]};
  placement.dpi = dpi;
  placement.maximized = (flags & kMaximizedFlag) != 0;
  // One bad field refuses the whole record, an unknown flag bit included, so PlaceOnMonitors can
  // calculate with parsed values without checking them again.
  if (!InRange(placement.x, -kMaxCoordinate, kMaxCoordinate) ||
      !InRange(placement.y, -kMaxCoordinate, kMaxCoordinate) || !InRange(placement.width, 1, kMaxLogicalExtent) ||
      !InRange(placement.height, 1, kMaxLogicalExtent) || !ValidMonitor(placement.monitor) || dpi < kMinDpi ||
      dpi > kMaxDpi || (flags & ~kMaximizedFlag) != 0) {
    return std::nullopt;
  }
  return placement;
}

std::optional<ScreenPlacement> PlaceOnMonitors(const WindowPlacement& saved, const std::vector<MonitorArea>& monitors) {
  if (monitors.empty()) return std::nullopt;
  // A monitor counts as the same when its full rectangle matches, so one that has since changed
  // resolution or position takes the other path below.
  const auto own = std::find_if(monitors.begin(), monitors.end(), [&](const MonitorArea& candidate) {
    return EqualRect(&candidate.monitor, &saved.monitor);
  });
  if (own != monitors.end()) {
    // The DPI now scales place and size alike, so the window covers the same part of the monitor.
    const LONG left = own->monitor.left + ToPhysical(saved.x, own->dpi);
    const LONG top = own->monitor.top + ToPhysical(saved.y, own->dpi);
    // With x = 100 and width = 800 saved on a monitor whose left edge is 1920, 144 DPI now gives
    // left 2070 and width 1200.
    const RECT normal{left, top, left + ToPhysical(saved.width, own->dpi), top + ToPhysical(saved.height, own->dpi)};
    // A window partly off the screen stays as the user left it while its title bar can be reached.
    return ScreenPlacement{TitleBarReachable(normal, *own) ? normal : ClampInto(normal, own->work), saved.maximized};
  }
  // Where the window was, at the DPI of then, picks the monitor that takes it over.
  const LONG left = saved.monitor.left + ToPhysical(saved.x, saved.dpi);
  const LONG top = saved.monitor.top + ToPhysical(saved.y, saved.dpi);
  const RECT before{left, top, left + ToPhysical(saved.width, saved.dpi), top + ToPhysical(saved.height, saved.dpi)};
  const MonitorArea& nearest = Nearest(before, monitors);
  // The old corner is kept but the size follows the new monitor's DPI. A window at 2020, 800 wide
  // at 96 DPI, becomes 1200 wide at 144 DPI, and a work area of 0..1920 then moves it to
  // 720..1920.
  const RECT sized{left, top, left + ToPhysical(saved.width, nearest.dpi), top + ToPhysical(saved.height, nearest.dpi)};
  return ScreenPlacement{ClampInto(sized, nearest.work), saved.maximized};
}

WindowPlacement PlacementOnMonitor(const RECT& normal, bool maximized, const MonitorArea& monitor) {
  WindowPlacement placement;
  // Measured from the monitor's edge, not the work area's, as PlaceOnMonitors adds that same edge
  // back. The offset is negative for a window that begins left of its monitor.
  placement.x = ToLogical(normal.left - monitor.monitor.left, monitor.dpi);
  placement.y = ToLogical(normal.top - monitor.monitor.top, monitor.dpi);
  placement.width = ToLogical(normal.right - normal.left, monitor.dpi);
  placement.height = ToLogical(normal.bottom - normal.top, monitor.dpi);
  placement.monitor = monitor.monitor;
  placement.dpi = monitor.dpi;
  placement.maximized = maximized;
  return placement;
}

std::optional<WindowPlacement> LoadWindowPlacement(const wchar_t* key) {
  // One byte more than a record: a longer value reads as too long instead of failing alike.
  uint8_t buffer[kWindowPlacementRecordBytes + 1] = {};
  DWORD size = sizeof(buffer);
  // A missing key or value, another registry type and a value too long for the buffer all end
  // here. Otherwise `size` comes back as the stored length, which the parser compares.
  if (RegGetValueW(HKEY_CURRENT_USER, key, kWindowPlacementValue, RRF_RT_REG_BINARY, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return ParseWindowPlacement(buffer, size);
}

bool SaveWindowPlacement(const wchar_t* key, const WindowPlacement& placement) {
  UniqueKey opened;
  // Creates the key on the first save and opens it on later ones, asking for no more than the
  // right to set values.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, opened.receive(), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  // One value, written whole by the registry: a reader never sees half of it.
  const std::vector<uint8_t> record = SerializeWindowPlacement(placement);
  return RegSetValueExW(opened.get(), kWindowPlacementValue, 0, REG_BINARY, record.data(),
                        static_cast<DWORD>(record.size())) == ERROR_SUCCESS;
}

std::vector<MonitorArea> CurrentMonitors() {
  std::vector<MonitorArea> monitors;
  // The callback runs before this call returns, so handing it the address of a local is sound. The
  // list may come back empty, which PlaceOnMonitors accepts.
  EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<LPARAM>(&monitors));
  return monitors;
}

std::optional<WindowPlacement> CurrentWindowPlacement(HWND window) {
  WINDOWPLACEMENT placement{};
  placement.length = sizeof(placement);
  if (!GetWindowPlacement(window, &placement)) return std::nullopt;
  RECT normal = placement.rcNormalPosition;
  HMONITOR monitor = MonitorFromRect(&normal, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(monitor, &info)) return std::nullopt;
  // The normal rectangle comes in workspace coordinates, relative to the monitor's work area.
  if ((GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) == 0) {
    // With a 40-pixel taskbar along the top of the monitor, a reported top of 100 is 140 on the
    // screen. Without this shift the window would creep up by 40 at each save and reopen.
    OffsetRect(&normal, info.rcWork.left - info.rcMonitor.left, info.rcWork.top - info.rcMonitor.top);
  }
  // Closed while minimised: it comes back as it was before, maximised or not, never minimised.
  const bool maximized =
      IsZoomed(window) != FALSE || (IsIconic(window) != FALSE && (placement.flags & WPF_RESTORETOMAXIMIZED) != 0);
  return PlacementOnMonitor(normal, maximized,
                            MonitorArea{info.rcMonitor, info.rcWork, FlutterDesktopGetDpiForMonitor(monitor)});
}
