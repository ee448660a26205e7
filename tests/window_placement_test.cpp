// The saved window placement: its record, and where it puts the window on the monitors there are.
#include "window/window_placement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/rect_assertions.h"

namespace {

using testing_support::SameRect;

// Position and size are logical units at 96 DPI, counted from the corner of the given monitor, not
// screen pixels. With (100, 50) on kRightMonitor at 144 DPI the scale is 1.5, so the window's
// corner is at screen x 1920 + 150 and y 75.
WindowPlacement Placement(int32_t x, int32_t y, int32_t width, int32_t height, RECT monitor, uint32_t dpi,
                          bool maximized = false) {
  WindowPlacement placement;
  placement.x = x;
  placement.y = y;
  placement.width = width;
  placement.height = height;
  placement.monitor = monitor;
  placement.dpi = dpi;
  placement.maximized = maximized;
  return placement;
}

// A 1920 x 1080 monitor with the taskbar at its bottom, and a 2560 x 1440 one at 144 DPI to its right.
const RECT kLeftMonitor{0, 0, 1920, 1080};
// The fields are the whole monitor, its work area and its DPI. The work area ends at 1040, 40
// pixels above the monitor's bottom, so a window can be on the monitor and still be out of reach.
const MonitorArea kLeft{kLeftMonitor, {0, 0, 1920, 1040}, 96};
const RECT kRightMonitor{1920, 0, 4480, 1440};
const MonitorArea kRight{kRightMonitor, {1920, 0, 4480, 1400}, 144};

// Writes the value with its lowest byte first, the byte order of the record. The offset is not
// checked: four bytes from it must lie inside the vector.
void PutUint32(std::vector<uint8_t>& record, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(WindowPlacementRecord, ReadsBackWhatWasWritten) {
  // The second placement has negative coordinates, a monitor left of and above the origin, and the
  // smallest and largest sizes in use, 1 and 32767. Signs must survive the trip through unsigned
  // bytes.
  for (const WindowPlacement& written : {Placement(12, -40, 800, 600, kRightMonitor, 144, true),
                                         Placement(-3000, 5, 1, 32767, {-1920, -200, 0, 880}, 96)}) {
    const std::vector<uint8_t> record = SerializeWindowPlacement(written);
    ASSERT_EQ(record.size(), kWindowPlacementRecordBytes);
    const std::optional<WindowPlacement> read = ParseWindowPlacement(record.data(), record.size());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->x, written.x);
    EXPECT_EQ(read->y, written.y);
    EXPECT_EQ(read->width, written.width);
    EXPECT_EQ(read->height, written.height);
    EXPECT_TRUE(SameRect(read->monitor, written.monitor));
    EXPECT_EQ(read->dpi, written.dpi);
    EXPECT_EQ(read->maximized, written.maximized);
  }
}

TEST(WindowPlacementRecord, AnythingButAWholeRecordOfThisVersionWithSensibleValuesIsNoPlacement) {
  const std::vector<uint8_t> good = SerializeWindowPlacement(Placement(10, 10, 1280, 720, kLeftMonitor, 96));
  // The unchanged record has to parse first. Otherwise the rejections below could come from
  // something other than the field each case alters.
  ASSERT_TRUE(ParseWindowPlacement(good.data(), good.size()));

  struct Case {
    const char* name;
    // The offsets used are 0 for the version, 4 for x, 12 and 16 for the size, 28 for the
    // monitor's right edge, 36 for the DPI and 40 for the flags. The monitor's left edge is 0
    // here, so a right edge of 0 makes it empty and -5 turns it inside out.
    size_t offset;  // of the 32-bit field changed
    uint32_t value;
  };
  const Case cases[] = {
      {"another version", 0, 2},
      {"version 0", 0, 0},
      {"width 0", 12, 0},
      {"negative width", 12, static_cast<uint32_t>(-800)},
      {"width beyond any window", 12, 32768},
      {"height 0", 16, 0},
      {"x far beyond any screen", 4, 1u << 24},
      {"monitor without width", 28, 0},
      {"monitor right of left edge reversed", 28, static_cast<uint32_t>(-5)},
      {"DPI 0", 36, 0},
      {"DPI far too large", 36, 100000},
      {"an unknown flag", 40, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that exactly one field differs from the good record.
    std::vector<uint8_t> record = good;
    PutUint32(record, c.offset, c.value);
    EXPECT_FALSE(ParseWindowPlacement(record.data(), record.size()));
  }

  EXPECT_FALSE(ParseWindowPlacement(good.data(), good.size() - 1)) << "truncated";
  EXPECT_FALSE(ParseWindowPlacement(good.data(), 0)) << "empty";
  EXPECT_FALSE(ParseWindowPlacement(nullptr, good.size())) << "no data";
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_FALSE(ParseWindowPlacement(longer.data(), longer.size())) << "too long";
  // The length is right, so only the contents can get this one refused.
  const std::vector<uint8_t> garbage(kWindowPlacementRecordBytes, 0xFF);
  EXPECT_FALSE(ParseWindowPlacement(garbage.data(), garbage.size())) << "garbage";
}

TEST(WindowPlacementOnMonitors, KeepsItsPlaceWhenReachableAndIsMovedIntoAWorkAreaOtherwise) {
  struct Case {
    const char* name;
    WindowPlacement saved;
    std::vector<MonitorArea> monitors;
    RECT expected;
  };
  // Two pairs mark the limits. At x = -700 an 800 wide window still shows 100 pixels and stays; at
  // 1850 only 70 show, and it moves to 1920 - 800 = 1120. For the largest share, the saved window
  // spans 1920 to 2720: it misses kLeft entirely but overlaps the other monitor by 520 pixels, so
  // it goes there, to that monitor's left edge at 2200.
  const Case cases[] = {
      {"where it was", Placement(200, 150, 900, 600, kLeftMonitor, 96), {kLeft, kRight}, {200, 150, 1100, 750}},
      {"on the second monitor, at its DPI",
       Placement(100, 50, 800, 600, kRightMonitor, 144),
       {kLeft, kRight},
       {1920 + 150, 75, 1920 + 150 + 1200, 75 + 900}},
      {"the DPI changed since: the logical size is kept",
       Placement(200, 80, 800, 600, kLeftMonitor, 120),
       {kLeft},
       {200, 80, 1000, 680}},
      {"partly off the left edge, enough of the title bar left to take hold of",
       Placement(-700, 100, 800, 600, kLeftMonitor, 96),
       {kLeft},
       {-700, 100, 100, 700}},
      {"title bar above the monitor", Placement(100, -5, 800, 600, kLeftMonitor, 96), {kLeft}, {100, 0, 900, 600}},
      {"title bar under the taskbar", Placement(100, 1020, 800, 600, kLeftMonitor, 96), {kLeft}, {100, 440, 900, 1040}},
      {"too little of the title bar on the screen",
       Placement(1850, 100, 800, 600, kLeftMonitor, 96),
       {kLeft},
       {1120, 100, 1920, 700}},
      {"larger than the work area, out of reach",
       Placement(-100, -100, 2500, 1500, kLeftMonitor, 96),
       {kLeft},
       {0, 0, 1920, 1040}},
      {"its monitor is gone: onto the nearest one",
       Placement(100, 50, 800, 600, kRightMonitor, 144),
       {kLeft},
       {1120, 75, 1920, 675}},
      {"its monitor is gone: onto the one with the largest share of it",
       Placement(0, 100, 800, 600, kRightMonitor, 96),
       {kLeft, MonitorArea{{2200, 0, 4120, 1080}, {2200, 0, 4120, 1040}, 96}},
       {2200, 100, 3000, 700}},
      {"its monitor is gone, the window larger than the one left",
       Placement(0, 0, 2400, 1400, kRightMonitor, 96),
       {kLeft},
       {0, 0, 1920, 1040}},
      {"its monitor moved", Placement(100, 100, 800, 600, {-1920, 0, 0, 1080}, 96), {kLeft}, {0, 100, 800, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The maximized flag is passed through and must not change the normal rectangle, which is
    // where the window goes when restored.
    for (const bool maximized : {false, true}) {
      WindowPlacement saved = c.saved;
      saved.maximized = maximized;
      const std::optional<ScreenPlacement> placed = PlaceOnMonitors(saved, c.monitors);
      ASSERT_TRUE(placed);
      EXPECT_TRUE(SameRect(placed->normal, c.expected));
      EXPECT_EQ(placed->maximized, maximized);
    }
  }
  // With no monitors there is nowhere to put the window, so the result is empty rather than a
  // guess.
  EXPECT_FALSE(PlaceOnMonitors(Placement(0, 0, 800, 600, kLeftMonitor, 96), {}));
}

// Saved and opened again and again at a DPI whose scale is not a whole number: the window may move
// by a pixel once, then stays; it never grows.
TEST(WindowPlacementOnMonitors, StaysPutOverManyStartsAtAnyDpi) {
  // 120 and 168 DPI give scales of 1.25 and 1.75. A left edge of 37 pixels at 120 DPI is 29.6
  // logical units, which an integer field cannot hold, so one pixel of movement has to be allowed.
  for (const uint32_t dpi : {96u, 120u, 144u, 168u, 192u}) {
    SCOPED_TRACE(dpi);
    const MonitorArea monitor{{0, 0, 3840, 2160}, {0, 0, 3840, 2100}, dpi};
    // The widths are 1000, 1001 and 999, so that rounding is tried on both sides of a round
    // number.
    for (const RECT start : {RECT{0, 0, 1000, 700}, RECT{37, 41, 1038, 743}, RECT{13, 7, 1012, 705}}) {
      RECT normal = start;
      std::optional<RECT> after_first;
      for (int run = 0; run < 5; ++run) {
        // Each run saves the rectangle the previous one produced, as successive starts would, so a
        // rounding error that adds up shows here.
        const std::optional<ScreenPlacement> placed =
            PlaceOnMonitors(PlacementOnMonitor(normal, false, monitor), {monitor});
        ASSERT_TRUE(placed);
        normal = placed->normal;
        // Measured against the very first rectangle, not the previous run's: a drift of one pixel
        // per run would fail on the second.
        EXPECT_LE(std::abs(normal.left - start.left), 1);
        EXPECT_LE(std::abs((normal.right - normal.left) - (start.right - start.left)), 1);
        EXPECT_LE(std::abs((normal.bottom - normal.top) - (start.bottom - start.top)), 1);
        if (after_first) {
          EXPECT_TRUE(SameRect(normal, *after_first));
        } else {
          after_first = normal;
        }
      }
    }
  }
}

constexpr wchar_t kTestKey[] = L"Software\\Kestrela Labs\\Kestrela Tests\\Window";

class WindowPlacementRegistry : public ::testing::Test {
 protected:
  // Also deleted beforehand, since a run that was cut short leaves its value behind. The result is
  // ignored because the key is usually absent.
  void SetUp() override { RegDeleteKeyW(HKEY_CURRENT_USER, kTestKey); }
  void TearDown() override { RegDeleteKeyW(HKEY_CURRENT_USER, kTestKey); }

  // Stores raw bytes under any type, which SaveWindowPlacement gives no way to do, and replaces
  // the value already there. A failed ASSERT leaves only this function; the calling test goes on.
  static void Write(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, kWindowPlacementValue, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
  }
};

TEST_F(WindowPlacementRegistry, SavesOneValueAndLoadsItBack) {
  EXPECT_FALSE(LoadWindowPlacement(kTestKey)) << "nothing saved yet";
  ASSERT_TRUE(SaveWindowPlacement(kTestKey, Placement(30, 40, 1024, 768, kLeftMonitor, 120, true)));
  const std::optional<WindowPlacement> loaded = LoadWindowPlacement(kTestKey);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->x, 30);
  EXPECT_EQ(loaded->width, 1024);
  EXPECT_EQ(loaded->dpi, 120u);
  EXPECT_TRUE(loaded->maximized);

  DWORD type = REG_NONE;
  DWORD size = 0;
  // With no data buffer the call reports just type and size. RRF_RT_ANY lets every type through,
  // so the check for REG_BINARY is made below.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kTestKey, kWindowPlacementValue, RRF_RT_ANY, &type, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(size, kWindowPlacementRecordBytes);
}

TEST_F(WindowPlacementRegistry, AValueOfAnotherTypeOrSizeLoadsAsNothing) {
  const std::vector<uint8_t> record = SerializeWindowPlacement(Placement(30, 40, 1024, 768, kLeftMonitor, 96));
  // These are the bytes that load at the end of this test, so the type alone is the reason for the
  // refusal.
  Write(REG_SZ, record.data(), static_cast<DWORD>(record.size()));
  EXPECT_FALSE(LoadWindowPlacement(kTestKey)) << "text";
  const std::vector<uint8_t> large(4096, 1);
  Write(REG_BINARY, large.data(), static_cast<DWORD>(large.size()));
  EXPECT_FALSE(LoadWindowPlacement(kTestKey)) << "large";
  Write(REG_BINARY, record.data(), static_cast<DWORD>(record.size()));
  EXPECT_TRUE(LoadWindowPlacement(kTestKey)) << "the record itself";
}

}  // namespace
