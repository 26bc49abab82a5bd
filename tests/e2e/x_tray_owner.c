/* x_tray_owner: takes the X display's system-tray selection, as the tray
 * manager of a panel that starts does, prints "owned" once it holds it and
 * keeps it until it is ended. It docks nothing: the tests only ask whether
 * the launcher sees a tray come and go. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "x_tray_owner: cannot open the display\n");
        return 1;
    }
    char name[32];
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(display));
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom selection = XInternAtom(display, name, False);
    XSetSelectionOwner(display, selection, window, CurrentTime);
    XSync(display, False);
    if (XGetSelectionOwner(display, selection) != window) {
        fprintf(stderr, "x_tray_owner: the selection is held by another client\n");
        return 1;
    }
    printf("owned\n");
    fflush(stdout);
    for (;;) pause();
}
