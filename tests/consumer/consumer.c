/* Links against the installed library and asks it something harmless. */
#include <stdio.h>
#include <vexa_can_sdk.h>

int main(void) {
    const char *name = vexa_can_sdk_get_baudrate_string(0);
    if (name == NULL) return 1;
    printf("%s\n", name);
    return 0;
}
