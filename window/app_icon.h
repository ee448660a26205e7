// The application icon's resource identifier, shared by the resource script, the window class and
// the entry point. The icon itself is linked into the program file.
#ifndef KESTRELA_WINDOW_APP_ICON_H_
#define KESTRELA_WINDOW_APP_ICON_H_

// The class icon and the window's big and small icon.
#define IDI_APP_ICON 101

#endif  // KESTRELA_WINDOW_APP_ICON_H_
