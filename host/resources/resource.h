// Resource identifiers of kestrela.exe, shared by the resource script and the code.
#ifndef KESTRELA_HOST_RESOURCES_RESOURCE_H_
#define KESTRELA_HOST_RESOURCES_RESOURCE_H_

// The application icon: the window class icon and the window's big and small icon.
#define IDI_APP_ICON 101

#endif  // KESTRELA_HOST_RESOURCES_RESOURCE_H_
