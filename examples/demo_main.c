#include <stdio.h>
#include <stdlib.h>

#include "demo.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: vexa-demo DEVICE [FRAMES]\n");
        return 2;
    }
    return vexa_demo_run(argv[1], argc > 2 ? atoi(argv[2]) : 5);
}
