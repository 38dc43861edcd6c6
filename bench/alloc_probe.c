/* Reports the allocator's live bytes of the core it runs in: at Close, it writes
 * tcmalloc's "generic.current_allocated_bytes" in decimal to the file
 * "allocated_bytes" in the working directory. Resident size alone counts the
 * allocator's caches and the libraries' pages. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);
int32_t Close(void* in, void* out);

typedef int (*NumericProperty)(const char* name, size_t* value);

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->systemID = UINT64_C(0xF20000);
    return 0;
}

int32_t Close(void* in, void* out) {
    /* The C form of the allocator's extension, looked up in the process. */
    NumericProperty property =
        (NumericProperty)dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty");
    size_t bytes = 0;
    FILE* file;
    (void)in;
    (void)out;
    if (property == NULL || !property("generic.current_allocated_bytes", &bytes)) return 0;
    file = fopen("allocated_bytes", "w");
    if (file == NULL) return 0;
    fprintf(file, "%zu\n", bytes);
    fclose(file);
    return 0;
}
