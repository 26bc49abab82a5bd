/* Glass Harbor: a small stand-in game for the launcher's demo and tests.
 *
 * It finds its data file next to its own program (../data/harbor.txt, so it
 * fails with status 3 when the tree was not unpacked whole), prints one line,
 * notes its start in $HALVET_GAME_LOG when that is set, and shows a window for
 * a minute when HALVET_GAME_WINDOW=1 and a display is there. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef GAME_ID
#define GAME_ID "glass-harbor"
#endif
#ifndef GAME_VERSION
#define GAME_VERSION "0.0.0"
#endif
#ifndef GAME_TITLE
#define GAME_TITLE "Glass Harbor"
#endif

int main(void) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror(GAME_TITLE ": /proc/self/exe");
        return 2;
    }
    self[n] = '\0';
    char* slash = strrchr(self, '/');
    if (slash) *slash = '\0';

    char data[PATH_MAX + 32];
    snprintf(data, sizeof data, "%s/../data/harbor.txt", self);
    FILE* f = fopen(data, "r");
    if (!f) {
        fprintf(stderr, GAME_TITLE ": data/harbor.txt is missing\n");
        return 3;
    }
    char line[160] = "";
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    fclose(f);
    line[strcspn(line, "\n")] = '\0';
    printf(GAME_TITLE " " GAME_VERSION " started: %s\n", line);

    const char* log = getenv("HALVET_GAME_LOG");
    if (log && *log) {
        FILE* l = fopen(log, "a");
        if (l) {
            fprintf(l, "%s %s\n", GAME_ID, GAME_VERSION);
            fclose(l);
        }
    }

    const char* window = getenv("HALVET_GAME_WINDOW");
    const char* display = getenv("DISPLAY");
    if (window && strcmp(window, "1") == 0 && display && *display) {
        fflush(stdout);
        execlp("xmessage", "xmessage", "-center", "-timeout", "60",
               GAME_TITLE " " GAME_VERSION " is running. Press okay to quit.", (char*)NULL);
    }
    return 0;
}
