#include "app/server_main.h"

#include <malloc.h>

int main(int argc, char** argv)
{
    // Transfers allocate and free buffers of up to megabytes on many
    // threads at a high rate. Handing freed memory back to the system at
    // every free (and mapping the largest buffers afresh each time) costs
    // page faults and cross-CPU TLB flushes on every transfer; the server
    // keeps it for reuse instead.
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    return serverMain(argc, argv);
}
