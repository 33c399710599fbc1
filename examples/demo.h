#ifndef VEXA_DEMO_H
#define VEXA_DEMO_H
#ifdef __cplusplus
extern "C" {
#endif
/* Runs the demo against the board at `path`; 0 when all went well. */
int vexa_demo_run(const char *path, int frames);
#ifdef __cplusplus
}
#endif
#endif
