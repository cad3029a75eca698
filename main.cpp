#include "ui/program.h"

#include <cstdio>
#include <strings.h>

int main(int argc, char* argv[])
{
    // Answered before anything else: a script or a package check asks for
    // the version where there is no display and no box.
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "--version") == 0) {
            std::fputs("zervalo " ZERVALO_VERSION "\n", stdout);
            return 0;
        }
    }
    return RunProgram(argc, argv);
}
